# The build tree as an install layout (src/platform/install_layout.h): the programs built here
# find their resources and companions the way installed ones do, relative to their own location.
#   <build>/share/orvanta         -> the source tree (pages/, extension/)
#   <build>/libexec/orvanta/<program> -> the built pipe_proxy and OrvantaDisplayManager
# Nothing of these paths is compiled into a program, and nothing of them is installed.
file(MAKE_DIRECTORY "${PROJECT_BINARY_DIR}/share" "${PROJECT_BINARY_DIR}/libexec/orvanta")
file(CREATE_LINK "${PROJECT_SOURCE_DIR}" "${PROJECT_BINARY_DIR}/share/orvanta" SYMBOLIC)

set(orvanta_companions pipe_proxy OrvantaDisplayManager)
set(orvanta_companion_links)
foreach(program IN LISTS orvanta_companions)
  list(APPEND orvanta_companion_links COMMAND "${CMAKE_COMMAND}" -E create_symlink
       "$<TARGET_FILE:${program}>" "${PROJECT_BINARY_DIR}/libexec/orvanta/${program}")
endforeach()
add_custom_target(orvanta_build_layout ${orvanta_companion_links} VERBATIM)
add_dependencies(Orvanta orvanta_build_layout)
