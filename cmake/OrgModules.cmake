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
#   org_layer(<folders...>)
#     Declares the next layer up: the top-level folders whose targets sit in it. The first call
#     is the lowest layer. A target belongs to the layer of its top-level folder, except that a
#     target under any folder named tests or testing, and every org_add_gtest target, belongs to
#     the layer of "tests".
#
#   org_allow_link(<target> <dependency>)
#     Lets <target> link <dependency> although the layers forbid it. Keep every such allowance
#     in one place (the top-level CMakeLists.txt), each with its reason.
#
# Never add the source tree (or a folder of it) to a target's include directories: the check
# at the end of the top-level CMakeLists.txt fails the configure step when a target does. The
# same check refuses a link to a target of a higher layer, or of another folder of the same
# layer (the folders of one layer do not build on each other), unless it is allowed.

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

function(org_layer)
  get_property(count GLOBAL PROPERTY ORG_LAYER_COUNT)
  if(NOT count)
    set(count 0)
  endif()
  math(EXPR count "${count} + 1")
  set_property(GLOBAL PROPERTY ORG_LAYER_COUNT ${count})
  foreach(folder IN LISTS ARGN)
    get_property(known GLOBAL PROPERTY ORG_LAYER_OF_${folder} SET)
    if(known)
      message(FATAL_ERROR "org_layer: ${folder} is in two layers")
    endif()
    set_property(GLOBAL PROPERTY ORG_LAYER_OF_${folder} ${count})
  endforeach()
endfunction()

function(org_allow_link target dependency)
  set_property(GLOBAL APPEND PROPERTY ORG_ALLOWED_LINKS "${target}>${dependency}")
endfunction()

# The layer folder of a target ("tests" for tests and test harnesses anywhere) into out_var.
function(_org_layer_folder target out_var)
  get_target_property(folder ${target} ORG_LAYER_FOLDER)
  if(folder)
    set(${out_var} ${folder} PARENT_SCOPE)
    return()
  endif()
  get_target_property(dir ${target} SOURCE_DIR)
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${dir})
  string(REPLACE "/" ";" parts "${rel}")
  list(GET parts 0 folder)
  if("tests" IN_LIST parts OR "testing" IN_LIST parts)
    set(folder tests)
  endif()
  set(${out_var} ${folder} PARENT_SCOPE)
endfunction()

# Reports every link of the given targets that goes to a higher layer, or sideways to another
# folder of the same layer, and is not allowed.
function(_org_check_links targets)
  get_property(allowed GLOBAL PROPERTY ORG_ALLOWED_LINKS)
  set(used)
  foreach(t IN LISTS targets)
    _org_layer_folder(${t} folder)
    get_property(rank GLOBAL PROPERTY ORG_LAYER_OF_${folder})
    if(NOT rank)
      message(SEND_ERROR "${t}: its folder ${folder}/ is in no layer; add it to an org_layer line "
        "of the top-level CMakeLists.txt.")
      continue()
    endif()
    get_target_property(direct ${t} LINK_LIBRARIES)
    get_target_property(interface ${t} INTERFACE_LINK_LIBRARIES)
    set(deps)
    foreach(d IN LISTS direct interface)
      # A static library's private dependencies reach its users as $<LINK_ONLY:...>.
      string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" d "${d}")
      if(TARGET ${d})
        get_target_property(imported ${d} IMPORTED)
        if(NOT imported)
          list(APPEND deps ${d})
        endif()
      endif()
    endforeach()
    list(REMOVE_DUPLICATES deps)
    foreach(d IN LISTS deps)
      _org_layer_folder(${d} dfolder)
      get_property(drank GLOBAL PROPERTY ORG_LAYER_OF_${dfolder})
      if(NOT drank OR folder STREQUAL dfolder OR drank LESS rank)
        continue()
      endif()
      if("${t}>${d}" IN_LIST allowed)
        list(APPEND used "${t}>${d}")
        continue()
      endif()
      if(drank GREATER rank)
        set(why "a higher layer")
      else()
        set(why "another folder of the same layer")
      endif()
      message(SEND_ERROR "${t} (${folder}/) links ${d} (${dfolder}/), ${why}. A layer links only "
        "what lies below it (org_layer in the top-level CMakeLists.txt); where the link is meant, "
        "say so with org_allow_link(${t} ${d}) and the reason.")
    endforeach()
  endforeach()
  # An allowance for a link that is no longer made would let the next one in unseen.
  foreach(a IN LISTS allowed)
    string(REPLACE ">" ";" pair "${a}")
    list(GET pair 0 t)
    list(GET pair 1 d)
    if(TARGET ${t} AND TARGET ${d} AND NOT a IN_LIST used)
      message(SEND_ERROR "org_allow_link(${t} ${d}): ${t} does not link ${d} across the layers; "
        "remove the allowance.")
    endif()
  endforeach()
endfunction()

# Appends to out_var the Qt libraries that `target` links, directly or through the project's
# libraries it links (`seen` holds the targets already walked).
function(_org_qt_links target seen out_var)
  set(found ${${out_var}})
  set(walked ${${seen}})
  list(APPEND walked ${target})
  get_target_property(direct ${target} LINK_LIBRARIES)
  get_target_property(interface ${target} INTERFACE_LINK_LIBRARIES)
  foreach(d IN LISTS direct interface)
    string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" d "${d}")
    if(d MATCHES "^Qt[0-9]*::")
      list(APPEND found ${d})
    elseif(TARGET ${d} AND NOT d IN_LIST walked)
      get_target_property(imported ${d} IMPORTED)
      if(NOT imported)
        _org_qt_links(${d} walked found)
      endif()
    endif()
  endforeach()
  set(${out_var} ${found} PARENT_SCOPE)
  set(${seen} ${walked} PARENT_SCOPE)
endfunction()

# An engine or a client library (a name ending in _engine or _client) holds a document's work
# without any widget, so that it runs and is tested without a display: it links no Qt library,
# not even through another library.
function(_org_check_widgetless targets)
  foreach(t IN LISTS targets)
    if(NOT t MATCHES "_(engine|client)$")
      continue()
    endif()
    set(seen)
    set(qt)
    _org_qt_links(${t} seen qt)
    if(qt)
      list(REMOVE_DUPLICATES qt)
      message(SEND_ERROR "${t} links ${qt}: a library named *_engine or *_client holds no "
        "widget and links no Qt; put what needs Qt in the document's window library.")
    endif()
  endforeach()
endfunction()

# Every target the project's folders declare, into OUT.
function(org_project_targets OUT)
  set(dirs ${CMAKE_SOURCE_DIR})
  set(targets)
  while(dirs)
    list(POP_FRONT dirs dir)
    get_property(sub DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    list(APPEND dirs ${sub})
    get_property(t DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    list(APPEND targets ${t})
  endwhile()
  set(${OUT} ${targets} PARENT_SCOPE)
endfunction()

# Fails the configure step when a target of the project sees a folder of the source tree
# directly (that would let it include every header of the tree), or links against the layers.
function(org_check_layering)
  org_project_targets(targets)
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
  set(linked)
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    if(NOT type STREQUAL "UTILITY")
      list(APPEND linked ${t})
    endif()
  endforeach()
  _org_check_links("${linked}")
  _org_check_widgetless("${linked}")
endfunction()
