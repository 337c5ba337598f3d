# Checks that every include of the source tree keeps to the floors.
#
#   cmake -DSOURCE_DIR=<the src folder> -P check_layering.cmake
#
# The order of the folders is the one src/CMakeLists.txt builds them in
# ("foreach(sub os base engine/api storage ...)"). A folder may include only
# itself and the folders before it, with these further rules:
#   - storage and txn stand beside engine/api and may not include it;
#   - sql, net and access stand on engine/api and never include the rest of
#     engine/;
#   - POSIX and socket headers are included only in src/os.
# A quoted include must name a folder of the order (or a file beside the
# including one). Every offending line is reported as
# "src/<file>:<line>: <include>: <why>", and the check fails when there is
# one or more.

cmake_minimum_required(VERSION 3.25)

if(NOT DEFINED SOURCE_DIR OR NOT IS_DIRECTORY "${SOURCE_DIR}")
  message(FATAL_ERROR "check_layering: SOURCE_DIR must name the src folder")
endif()
get_filename_component(SOURCE_DIR "${SOURCE_DIR}" ABSOLUTE)

file(READ "${SOURCE_DIR}/CMakeLists.txt" build_list)
if(NOT build_list MATCHES "foreach\\(sub ([^)]*)\\)")
  message(FATAL_ERROR "check_layering: no \"foreach(sub ...)\" order in ${SOURCE_DIR}/CMakeLists.txt")
endif()
separate_arguments(order UNIX_COMMAND "${CMAKE_MATCH_1}")

set(beside_engine_api storage txn)
set(on_engine_api_alone sql net access)

# Headers of the platform: whole families by their folder, and single files.
set(platform_folders_regex "^(sys|netinet|arpa|net|linux|asm|bits|netpacket)/")
set(platform_headers
    unistd.h fcntl.h pthread.h dlfcn.h dirent.h netdb.h poll.h termios.h pwd.h grp.h sched.h
    semaphore.h spawn.h syslog.h utime.h glob.h fnmatch.h ifaddrs.h mqueue.h aio.h libgen.h
    strings.h regex.h wordexp.h ftw.h langinfo.h nl_types.h)

# The folder a path below src/ belongs to ("engine/api/x.h" is engine/api).
function(folder_of path out)
  if(path MATCHES "^engine/api/")
    set(${out} "engine/api" PARENT_SCOPE)
  elseif(path MATCHES "^([^/]+)/")
    set(${out} "${CMAKE_MATCH_1}" PARENT_SCOPE)
  else()
    set(${out} "" PARENT_SCOPE)
  endif()
endfunction()

file(GLOB_RECURSE files RELATIVE "${SOURCE_DIR}" "${SOURCE_DIR}/*.h" "${SOURCE_DIR}/*.cpp" "${SOURCE_DIR}/*.hpp")
list(SORT files)
set(findings "")
set(count 0)
foreach(file ${files})
  folder_of("${file}" from)
  list(FIND order "${from}" from_index)
  if(from_index LESS 0)
    continue()  # not a subsystem folder (generators and the like)
  endif()
  file(STRINGS "${SOURCE_DIR}/${file}" lines)
  set(line_number 0)
  foreach(line IN LISTS lines)
    math(EXPR line_number "${line_number} + 1")
    if(NOT line MATCHES "^[ \t]*#[ \t]*include[ \t]*([<\"])([^>\"]+)[>\"]")
      continue()
    endif()
    set(quote "${CMAKE_MATCH_1}")
    set(target "${CMAKE_MATCH_2}")
    set(why "")
    if(quote STREQUAL "<")
      list(FIND platform_headers "${target}" platform_index)
      if(NOT from STREQUAL "os" AND (target MATCHES "${platform_folders_regex}" OR platform_index GREATER_EQUAL 0))
        set(why "a platform header outside src/os")
      endif()
    else()
      folder_of("${target}" to)
      if(to STREQUAL "")
        # A file beside the including one.
        get_filename_component(dir "${file}" DIRECTORY)
        if(NOT EXISTS "${SOURCE_DIR}/${dir}/${target}")
          set(why "not a file of ${from} (name the folder: \"<folder>/${target}\")")
        endif()
      else()
        list(FIND order "${to}" to_index)
        if(to_index LESS 0)
          set(why "${to} is not a folder of the build order")
        elseif(to_index GREATER from_index)
          set(why "${from} may not include ${to}, which comes after it")
        elseif(to STREQUAL "engine/api" AND from IN_LIST beside_engine_api)
          set(why "${from} stands beside engine/api and may not include it")
        elseif(to STREQUAL "engine" AND from IN_LIST on_engine_api_alone)
          set(why "${from} stands on engine/api and may not include the rest of engine/")
        endif()
      endif()
    endif()
    if(why)
      string(STRIP "${line}" shown)
      string(APPEND findings "src/${file}:${line_number}: ${shown}: ${why}\n")
      math(EXPR count "${count} + 1")
    endif()
  endforeach()
endforeach()

if(count GREATER 0)
  message("${findings}")
  message(FATAL_ERROR "check_layering: ${count} include(s) break the floors")
endif()
list(LENGTH files file_count)
list(JOIN order " < " shown_order)
message(STATUS "check_layering: ${file_count} files keep to ${shown_order}")
