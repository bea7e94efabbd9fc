# Fails when a source under FOLDER calls one of FUNCTIONS (a ;-list): the
# reading of a copy (decode, fold, verdict, registration, period, text read)
# lives in watermark/Detection.h, and the faces on top call that one entry
# instead of assembling their own. Comments count too: keep the names out.
# cmake -DFOLDER=... -DFUNCTIONS=... -P CheckCalls.cmake
file(GLOB_RECURSE sources ${FOLDER}/*.cpp ${FOLDER}/*.h)
set(found "")
foreach(source IN LISTS sources)
  file(STRINGS ${source} lines)
  set(number 0)
  foreach(line IN LISTS lines)
    math(EXPR number "${number} + 1")
    foreach(function IN LISTS FUNCTIONS)
      if(line MATCHES "(^|[^A-Za-z0-9_])${function} *\\(")
        string(APPEND found "${source}:${number}: calls ${function}\n")
      endif()
    endforeach()
  endforeach()
endforeach()
if(found)
  message(FATAL_ERROR "the core's detection is called piecemeal; use Detect (watermark/Detection.h):\n${found}")
endif()
