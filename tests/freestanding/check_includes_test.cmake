# cmake/check_includes.cmake against small planted trees: each case writes its sources and the
# dependency files a compiler would have written, runs the check and looks at its verdict.
#
#   cmake -DCHECK=.../check_includes.cmake -DWORK=SCRATCH_DIR -P check_includes_test.cmake
cmake_minimum_required(VERSION 3.20)
file(REMOVE_RECURSE "${WORK}")
set(tree "${WORK}/tree")

# The tree: a file with only allowed headers, a hosted header in a source and one deep in a header,
# and a header from a folder the rule forbids.
file(WRITE "${tree}/ok.cpp" "#include <cstdint>\n#include \"ok.h\"\n")
file(WRITE "${tree}/ok.h" "#pragma once\n  #  include <cstddef>  // indented, as in a conditional\n")
file(WRITE "${tree}/hosted.cpp" "#include <cstdint>\n#include <cstdio>\n")
file(WRITE "${tree}/deep.cpp" "#include \"deep.h\"\n")
file(WRITE "${tree}/deep.h" "#pragma once\n#include <vector>\n")
file(WRITE "${tree}/uses.cpp" "#include \"control/status.h\"\n")
file(WRITE "${tree}/control/status.h" "#pragma once\n")

function(object name)  # name, the files its dependency file lists
  list(JOIN ARGN " \\\n  " files)
  file(WRITE "${WORK}/${name}.o.d" "${WORK}/${name}.o: ${files}\n")
endfunction()
object(ok ${tree}/ok.cpp /usr/include/stdio.h ${tree}/ok.h)  # a system header's own includes pass
object(hosted ${tree}/hosted.cpp)
object(deep ${tree}/deep.cpp ${tree}/deep.h)
object(uses ${tree}/uses.cpp ${tree}/control/status.h)

function(expect case objects rule verdict shown)
  list(TRANSFORM objects PREPEND "${WORK}/")
  execute_process(COMMAND ${CMAKE_COMMAND} "-DOBJECTS=${objects}" -DSOURCE_DIR=${tree} "${rule}" -P ${CHECK}
                  RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE out)
  string(REGEX REPLACE "[ \n]+" " " out "${out}")  # CMake wraps its messages
  if(NOT result EQUAL verdict OR (shown AND NOT out MATCHES "${shown}"))
    message(SEND_ERROR "${case}: exit ${result} (expected ${verdict}), output: ${out}")
  endif()
endfunction()

set(allowed "-DSYSTEM_ALLOWED=cstdint;cstddef")
expect("only allowed headers" "ok.o" "${allowed}" 0 "")
expect("a hosted header in a source" "ok.o;hosted.o" "${allowed}" 1 "hosted.cpp includes <cstdio>")
expect("a hosted header in a header it pulls in" "deep.o" "${allowed}" 1 "deep.h includes <vector>")
expect("a header of a forbidden folder" "ok.o;uses.o" "-DFORBIDDEN=^(control|protocol)/" 1
       "uses.o includes control/status.h")
expect("a forbidden name above the sources' folder" "ok.o" "-DFORBIDDEN=tree" 0 "")
expect("an object without its dependency file" "ok.o;missing.o" "${allowed}" 1
       "missing.o has no dependency file")
