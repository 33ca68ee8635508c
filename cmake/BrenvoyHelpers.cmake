# Include roots
#
# Sources include project headers by their path from the top of the tree
# ("core/util/wox_utils.h"). A target does not get the top of the tree as an
# include folder: each library gets a folder of its own in the build tree that
# holds nothing but a link to the library's source folder, under the same path
# ("<build>/include_roots/platform_os/platform/os" -> "platform/os"). A source
# therefore finds "core/..." only when its target links core, directly or
# through a library it links, and a layer that includes from a layer it does
# not link fails to build.

# brenvoy_include_root(OUT_VAR NAME <folder>)
# Makes the include root NAME that exposes <folder> (a folder of the source
# tree) and stores its path in OUT_VAR. The folder need not exist yet.
function(brenvoy_include_root out_var name folder)
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${folder})
  set(root ${CMAKE_BINARY_DIR}/include_roots/${name})
  get_filename_component(parent ${root}/${rel} DIRECTORY)
  file(MAKE_DIRECTORY ${parent})
  file(CREATE_LINK ${folder} ${root}/${rel} SYMBOLIC)
  set(${out_var} ${root} PARENT_SCOPE)
endfunction()

# brenvoy_library(NAME DIR <folder> [LIBS ...] [PRIVATE_LIBS ...] [EXCLUDE ...])
# A static library of every .cpp below <folder>. New source files are picked
# up at the next build without editing any list. Its headers are the files
# below <folder>, and they are all it exports: LIBS are the libraries its
# headers need as well (passed on to whoever links it), PRIVATE_LIBS those
# only its sources use. EXCLUDE names folders below <folder> whose sources
# belong to a binary of their own.
function(brenvoy_library name)
  cmake_parse_arguments(ARG "" "DIR" "LIBS;PRIVATE_LIBS;EXCLUDE" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${ARG_DIR}/*.cpp ${ARG_DIR}/*.c)
  foreach(excluded ${ARG_EXCLUDE})
    list(FILTER sources EXCLUDE REGEX "^${ARG_DIR}/${excluded}/")
  endforeach()
  if(NOT sources)
    set(sources ${CMAKE_SOURCE_DIR}/cmake/empty.cpp)
  endif()
  add_library(${name} STATIC ${sources})
  brenvoy_include_root(root ${name} ${ARG_DIR})
  target_include_directories(${name} PUBLIC ${root})
  target_link_libraries(${name} PUBLIC ${ARG_LIBS} PRIVATE ${ARG_PRIVATE_LIBS})
endfunction()
