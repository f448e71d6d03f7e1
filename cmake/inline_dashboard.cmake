# Builds the one self-contained dashboard page from its parts under web/dashboard/.
# Inputs: SRC_DIR, OUT, PAGE (the skeleton), STYLES and SCRIPTS (lists, inlined in the given
# order). The skeleton holds the markers /*INLINE:STYLES*/ inside its <style> element and
# /*INLINE:SCRIPTS*/ inside its last <script> element; each is replaced by the parts' text.
file(READ ${SRC_DIR}/${PAGE} page)
set(styles "")
foreach(f IN LISTS STYLES)
  file(READ ${SRC_DIR}/${f} text)
  string(APPEND styles "/* ${f} */\n${text}\n")
endforeach()
set(scripts "")
foreach(f IN LISTS SCRIPTS)
  file(READ ${SRC_DIR}/${f} text)
  string(APPEND scripts "// ${f}\n${text}\n")
endforeach()
foreach(marker STYLES SCRIPTS)
  string(FIND "${page}" "/*INLINE:${marker}*/" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${PAGE} lacks the marker /*INLINE:${marker}*/")
  endif()
endforeach()
string(REPLACE "/*INLINE:STYLES*/" "${styles}" page "${page}")
string(REPLACE "/*INLINE:SCRIPTS*/" "${scripts}" page "${page}")
file(WRITE ${OUT} "${page}")
