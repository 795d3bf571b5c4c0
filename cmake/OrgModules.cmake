# How a module declares its library, its public headers and its dependencies, so that the build
# refuses an include across layers.
#
# Headers are always included by their path from the repository root
# ("platform/text/text.h"), but no target sees the whole tree: each library gets folders of its
# own in the build tree that hold links to its headers under that path, one for its public
# headers (seen by the library and by every target that links it) and one for its private ones
# (seen by the library only). A target therefore sees the public headers of exactly the
# libraries it links, directly or through a PUBLIC dependency; including anything else fails
# with "No such file or directory".
#
#   org_library(<name> [SOURCES <files...>] [HEADERS <files...>] [PRIVATE_HEADERS <files...>])
#     A static library of the current folder. HEADERS are its public headers (default: every
#     *.h of the folder that is not in PRIVATE_HEADERS). Declare its dependencies with
#     target_link_libraries: PUBLIC for a library whose headers its public headers include,
#     PRIVATE for one that only its sources use.
#
#   org_local_headers(<target> <folders...>)
#     Lets a program (or test) see the headers of the given folders (relative to the current
#     one; "." for the current folder) that belong to no library. org_add_gtest does this for
#     the folders of its sources.
#
# Never add the source tree (or a folder of it) to a target's include directories: the check
# at the end of the top-level CMakeLists.txt fails the configure step when a target does.

set(ORG_HEADER_ROOT ${CMAKE_BINARY_DIR}/include)

# Makes (again) the folder <ORG_HEADER_ROOT>/<kind>/<target> with links to the given headers
# under their root-relative paths, and sets out_var to it.
function(_org_header_folder target kind headers out_var)
  set(root ${ORG_HEADER_ROOT}/${kind}/${target})
  file(REMOVE_RECURSE ${root})
  file(MAKE_DIRECTORY ${root})
  foreach(h IN LISTS headers)
    get_filename_component(abs ${h} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    if(NOT EXISTS ${abs})
      message(FATAL_ERROR "${target}: header ${h} does not exist")
    endif()
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${abs})
    get_filename_component(dir ${root}/${rel} DIRECTORY)
    file(MAKE_DIRECTORY ${dir})
    file(CREATE_LINK ${abs} ${root}/${rel} SYMBOLIC)
  endforeach()
  set(${out_var} ${root} PARENT_SCOPE)
endfunction()

function(_org_abs_list out_var)
  set(result)
  foreach(f IN LISTS ARGN)
    get_filename_component(abs ${f} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    list(APPEND result ${abs})
  endforeach()
  set(${out_var} ${result} PARENT_SCOPE)
endfunction()

function(org_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;HEADERS;PRIVATE_HEADERS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  _org_abs_list(private ${ARG_PRIVATE_HEADERS})
  if(ARG_HEADERS)
    _org_abs_list(public ${ARG_HEADERS})
  else()
    # New headers of the folder are picked up by the next build (the glob is re-checked).
    file(GLOB public CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
    if(private)
      list(REMOVE_ITEM public ${private})
    endif()
  endif()
  _org_header_folder(${name} public "${public}" public_root)
  target_include_directories(${name} PUBLIC ${public_root})
  if(private)
    _org_header_folder(${name} private "${private}" private_root)
    target_include_directories(${name} PRIVATE ${private_root})
  endif()
  set_property(GLOBAL APPEND PROPERTY ORG_LIBRARY_HEADERS ${public} ${private})
endfunction()

function(org_local_headers target)
  set(headers)
  foreach(folder IN LISTS ARGN)
    get_filename_component(abs ${folder} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    file(GLOB found CONFIGURE_DEPENDS ${abs}/*.h)
    list(APPEND headers ${found})
  endforeach()
  # Headers that belong to a library are reached by linking it, not from here.
  get_property(owned GLOBAL PROPERTY ORG_LIBRARY_HEADERS)
  if(headers AND owned)
    list(REMOVE_ITEM headers ${owned})
  endif()
  if(headers)
    _org_header_folder(${target} local "${headers}" local_root)
    target_include_directories(${target} PRIVATE ${local_root})
  endif()
endfunction()

# Fails the configure step when a target of the project sees a folder of the source tree
# directly (that would let it include every header of the tree).
function(org_check_layering)
  set(dirs ${CMAKE_SOURCE_DIR})
  set(targets)
  while(dirs)
    list(POP_FRONT dirs dir)
    get_property(sub DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    list(APPEND dirs ${sub})
    get_property(t DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    list(APPEND targets ${t})
  endwhile()
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "UTILITY")
      continue()
    endif()
    foreach(prop INCLUDE_DIRECTORIES INTERFACE_INCLUDE_DIRECTORIES)
      get_target_property(inc ${t} ${prop})
      foreach(d IN LISTS inc)
        string(FIND "${d}/" "${CMAKE_SOURCE_DIR}/" in_source)
        string(FIND "${d}/" "${CMAKE_BINARY_DIR}/" in_build)
        if(in_source EQUAL 0 AND NOT in_build EQUAL 0)
          message(FATAL_ERROR
            "${t}: ${prop} names ${d}, a folder of the source tree. Declare the module with "
            "org_library (cmake/OrgModules.cmake, README \"Adding a module\") instead.")
        endif()
      endforeach()
    endforeach()
  endforeach()
endfunction()
