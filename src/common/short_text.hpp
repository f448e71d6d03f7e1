// A text value for records held by the hundred thousand: 24 bytes, with texts of up to 23
// bytes (node ids, statuses, tags, ISO timestamps) stored inline and longer ones on the heap.
#pragma once

#include <cstddef>
#include <cstring>
#include <ostream>
#include <string>
#include <string_view>

namespace quellor {

// The last byte is a tag that tells the two layouts apart. Inline it holds 23 minus the length, so
// "ok" stores 21 and a full 23-byte text stores 0; 0xFF marks a heap buffer owned by this object.
class ShortText {
 public:
  static constexpr std::size_t kInlineCapacity = 23;

  ShortText() noexcept { set_inline_size(0); }
  ShortText(std::string_view s) { init(s); }    // NOLINT(google-explicit-constructor)
  ShortText(const std::string& s) { init(s); }  // NOLINT(google-explicit-constructor)
  // The length comes from the terminator, so `s` must be non-null and zero-terminated.
  ShortText(const char* s) { init(s); }         // NOLINT(google-explicit-constructor)
  ShortText(const ShortText& other) { init(other.view()); }
  // Copying the raw bytes takes over both layouts at once. The source is then made empty, or both
  // destructors would free the same buffer.
  ShortText(ShortText&& other) noexcept {
    std::memcpy(static_cast<void*>(this), static_cast<const void*>(&other), sizeof *this);
    other.set_inline_size(0);
  }
  ShortText& operator=(const ShortText& other) {
    if (this != &other) assign(other.view());
    return *this;
  }
  ShortText& operator=(ShortText&& other) noexcept {
    // Without this test a self-move would free the buffer and then keep pointing at it.
    if (this != &other) {
      release();
      std::memcpy(static_cast<void*>(this), static_cast<const void*>(&other), sizeof *this);
      other.set_inline_size(0);
    }
    return *this;
  }
  ShortText& operator=(std::string_view s) {
    assign(s);
    return *this;
  }
  ShortText& operator=(const std::string& s) { return *this = std::string_view(s); }
  ShortText& operator=(const char* s) { return *this = std::string_view(s); }
  ~ShortText() { release(); }

  // For inline text the view points into the object itself, so moving, changing or destroying the
  // object invalidates it.
  std::string_view view() const noexcept {
    return on_heap() ? std::string_view(heap_.data, heap_.size)
                     : std::string_view(inline_, kInlineCapacity - tag());
  }
  operator std::string_view() const noexcept { return view(); }  // NOLINT
  std::string str() const { return std::string(view()); }
  // No terminator is written after the text, so pair this with size() and don't pass it on as a C
  // string.
  const char* data() const noexcept { return on_heap() ? heap_.data : inline_; }
  std::size_t size() const noexcept { return view().size(); }
  bool empty() const noexcept { return size() == 0; }

  friend bool operator==(const ShortText& a, std::string_view b) noexcept { return a.view() == b; }
  friend std::ostream& operator<<(std::ostream& os, const ShortText& t) { return os << t.view(); }

 private:
  static constexpr unsigned char kHeapTag = 0xFF;

  unsigned char tag() const noexcept {
    return static_cast<unsigned char>(inline_[kInlineCapacity]);
  }
  bool on_heap() const noexcept { return tag() == kHeapTag; }
  void set_inline_size(std::size_t n) noexcept {
    inline_[kInlineCapacity] = static_cast<char>(kInlineCapacity - n);
  }
  // For storage that owns no heap buffer: an earlier one would be overwritten and leaked. The tag
  // is written last, once the allocation has succeeded.
  void init(std::string_view s) {
    if (s.size() <= kInlineCapacity) {
      // An empty view may carry a null pointer, which memcpy must not be given even for zero
      // bytes.
      if (!s.empty()) std::memcpy(inline_, s.data(), s.size());
      set_inline_size(s.size());
    } else {
      char* p = new char[s.size()];
      std::memcpy(p, s.data(), s.size());
      heap_.data = p;
      heap_.size = s.size();
      inline_[kInlineCapacity] = static_cast<char>(kHeapTag);
    }
  }
  // If the allocation throws, the old value is still intact; the move assignment then frees the
  // old buffer.
  void assign(std::string_view s) {
    ShortText fresh(s);  // first, since `s` may view this value
    *this = std::move(fresh);
  }
  void release() noexcept {
    if (on_heap()) delete[] heap_.data;
    set_inline_size(0);
  }

  struct Heap {
    char* data;
    std::size_t size;
  };
  // heap_ covers only the leading bytes, so the tag at index 23 stays readable through inline_ in
  // both layouts.
  union {
    char inline_[kInlineCapacity + 1];
    Heap heap_;
  };
};

static_assert(sizeof(ShortText) == 24);

}  // namespace quellor
