# Run at build or test time (cmake -P): holds what a target's objects include against a rule. It
# reads the dependency file the compiler wrote beside each object (OBJECT.d), so a header counts
# however deep it was pulled in.
#
#   cmake -DOBJECTS="a.o;b.o" -DSOURCE_DIR=... [-DFORBIDDEN=REGEX] [-DSYSTEM_ALLOWED="cstdint;..."]
#         -P check_includes.cmake
#
# FORBIDDEN: no header of the sources whose path below SOURCE_DIR matches REGEX.
# SYSTEM_ALLOWED: the sources' own files (all but the system's, under /usr) include no <header>
# beyond these.
cmake_minimum_required(VERSION 3.20)
list(REMOVE_ITEM OBJECTS "")
if(NOT OBJECTS OR NOT SOURCE_DIR)
  message(FATAL_ERROR "check_includes: give OBJECTS and SOURCE_DIR")
endif()
get_filename_component(SOURCE_DIR "${SOURCE_DIR}" REALPATH)

set(own_files "")
set(problems "")
foreach(object IN LISTS OBJECTS)
  if(NOT EXISTS "${object}.d")
    message(FATAL_ERROR "check_includes: ${object} has no dependency file ${object}.d")
  endif()
  file(READ "${object}.d" text)
  # "object: first second \<newline> third": blank-separated files after each target's colon.
  string(REGEX REPLACE "[ \t\r\n\\\\]+" ";" files "${text}")
  foreach(file IN LISTS files)
    if(file STREQUAL "" OR file MATCHES ":$" OR file MATCHES "^/usr/")
      continue()
    endif()
    get_filename_component(file "${file}" REALPATH BASE_DIR "${CMAKE_CURRENT_BINARY_DIR}")
    list(APPEND own_files "${file}")
    file(RELATIVE_PATH relative "${SOURCE_DIR}" "${file}")
    if(FORBIDDEN AND NOT relative MATCHES "^\\.\\./" AND relative MATCHES "${FORBIDDEN}")
      get_filename_component(name "${object}" NAME)
      list(APPEND problems "${name} includes ${relative}")
    endif()
  endforeach()
endforeach()

if(DEFINED SYSTEM_ALLOWED)
  list(REMOVE_DUPLICATES own_files)
  foreach(file IN LISTS own_files)
    file(STRINGS "${file}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*<")
    foreach(line IN LISTS lines)
      string(REGEX REPLACE ".*<([^>]+)>.*" "\\1" header "${line}")
      if(NOT header IN_LIST SYSTEM_ALLOWED)
        file(RELATIVE_PATH relative "${SOURCE_DIR}" "${file}")
        list(APPEND problems "${relative} includes <${header}>")
      endif()
    endforeach()
  endforeach()
endif()

if(problems)
  list(REMOVE_DUPLICATES problems)
  list(JOIN problems "\n  " shown)
  set(rules "")
  if(FORBIDDEN)
    list(APPEND rules "no header matching ${FORBIDDEN}")
  endif()
  if(DEFINED SYSTEM_ALLOWED)
    list(JOIN SYSTEM_ALLOWED " " allowed)
    list(APPEND rules "no system header but ${allowed}")
  endif()
  list(JOIN rules "; " rule)
  message(FATAL_ERROR "check_includes: ${rule}, yet:\n  ${shown}")
endif()
