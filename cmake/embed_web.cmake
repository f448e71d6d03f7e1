# Turns the files of the web/ folder into one C++ source of byte arrays.
# Inputs: FILES (paths relative to SRC_DIR, or absolute for generated pages), SRC_DIR, OUT.
# A page is named by its base name ("web/login.html" → "login.html"); a vendored library file
# keeps its folders under "dist/" ("web/vendor/leaflet/images/layers.png" →
# "dist/images/layers.png"), the path the browser asks for.
set(content "// Generated from web/ at build time. Do not edit.\n#include <string_view>\n#include <map>\n#include <string>\nnamespace quellor::web {\n")
set(entries "")
set(i 0)
foreach(f IN LISTS FILES)
  if(IS_ABSOLUTE "${f}")
    set(path "${f}")
  else()
    set(path "${SRC_DIR}/${f}")
  endif()
  file(READ ${path} hex HEX)
  string(LENGTH "${hex}" hexlen)
  math(EXPR len "${hexlen} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  string(APPEND content "static const char kFile${i}[] = {${bytes} 0};\n")
  if(f MATCHES "^web/vendor/[^/]+/(.+)$")
    set(name "dist/${CMAKE_MATCH_1}")
  else()
    get_filename_component(name ${f} NAME)
  endif()
  string(APPEND entries "    {\"${name}\", std::string_view(kFile${i}, ${len})},\n")
  math(EXPR i "${i} + 1")
endforeach()
string(APPEND content "const std::map<std::string, std::string_view>& assets() {\n  static const std::map<std::string, std::string_view> m = {\n${entries}  };\n  return m;\n}\n}  // namespace quellor::web\n")
file(WRITE ${OUT} "${content}")
