# The containerd and CRI handlers as a module the monitor loads at run time
# (container/module.h): qv-oci-mon-ctd.so beside the program. The program
# itself then links neither gRPC nor protobuf nor Abseil, so a Docker node
# never maps them.
#
# The module is linked against the gRPC libraries only; what it calls of the
# project's own packages (logging, errors, the shared handler base, the
# registry client) stays undefined and is bound to the program's copies when
# it is loaded, so both share one logger and the same fixed errors. The
# program exports exactly those symbols (and keeps them, though it calls
# some of them nowhere else): cmake/module-exports.sh lists them from the
# built module.

# The module's sources are the folder src/container/ctd/ (qv_container's own
# glob takes src/container/*.cc only); they see the headers that the container
# package sees, and link none of its archives.
file(GLOB _ctd_srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/container/ctd/*.cc)

set_target_properties(qv_protos PROPERTIES POSITION_INDEPENDENT_CODE ON)
add_library(qv_ctd_objects OBJECT ${_ctd_srcs})
set_target_properties(qv_ctd_objects PROPERTIES POSITION_INDEPENDENT_CODE ON)
target_include_directories(qv_ctd_objects PRIVATE $<TARGET_PROPERTY:qv_container,INCLUDE_DIRECTORIES>)
target_link_libraries(qv_ctd_objects PUBLIC qv_protos fmt::fmt nlohmann_json::nlohmann_json)

# The module the monitor loads exports its entry point alone: no dynamic
# symbol table for the generated code and the gRPC templates (2.3 MB less
# in the image, fewer symbols for the loader), and what nothing reaches goes.
add_library(qv_ctd_module SHARED)
set_target_properties(qv_ctd_module PROPERTIES PREFIX "" OUTPUT_NAME qv-oci-mon-ctd)
target_link_libraries(qv_ctd_module PRIVATE qv_ctd_objects)
target_link_options(qv_ctd_module PRIVATE "LINKER:--version-script=${CMAKE_SOURCE_DIR}/cmake/ctd-module.map"
                    "LINKER:--gc-sections")
set_property(TARGET qv_ctd_module APPEND PROPERTY LINK_DEPENDS ${CMAKE_SOURCE_DIR}/cmake/ctd-module.map)

# The same objects with every symbol exported, for the tests and benchmarks
# that call the handlers' pieces and the generated messages directly; their
# selection loads this file (tests/container/module_env.h), as one process
# cannot hold two copies of the generated messages. The project's archives
# come after it on their link lines, for the symbols it leaves to the program.
add_library(qv_ctd_testlib SHARED)
set_target_properties(qv_ctd_testlib PROPERTIES PREFIX "" OUTPUT_NAME qv-oci-mon-ctd-tests)
target_link_libraries(qv_ctd_testlib PRIVATE qv_ctd_objects)
target_include_directories(qv_ctd_testlib PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/gen)
target_include_directories(qv_ctd_testlib SYSTEM PUBLIC ${CMAKE_BINARY_DIR}/protogen)
target_link_libraries(qv_ctd_testlib PUBLIC PkgConfig::GRPCPP protobuf::libprotobuf)
target_link_libraries(qv_ctd_testlib INTERFACE qv_container qv_utils qv_common)

# The program's side: the symbols the module needs, exported and kept.
set(_exports ${CMAKE_BINARY_DIR}/qv-oci-mon-ctd.exports)
add_custom_command(OUTPUT ${_exports}.rsp ${_exports}.list
  COMMAND sh ${CMAKE_SOURCE_DIR}/cmake/module-exports.sh $<TARGET_FILE:qv_ctd_module> ${_exports}
          $<TARGET_FILE:qv_container> $<TARGET_FILE:qv_utils> $<TARGET_FILE:qv_k8sops> $<TARGET_FILE:qv_common>
  DEPENDS qv_ctd_module qv_container qv_utils qv_k8sops qv_common ${CMAKE_SOURCE_DIR}/cmake/module-exports.sh
  COMMENT "Listing the symbols qv-oci-mon exports to its runtime module"
  VERBATIM)
add_custom_target(qv_ctd_exports DEPENDS ${_exports}.rsp)
add_dependencies(qv-oci-mon qv_ctd_exports)
target_link_options(qv-oci-mon PRIVATE "LINKER:@${_exports}.rsp")
set_property(TARGET qv-oci-mon APPEND PROPERTY LINK_DEPENDS ${_exports}.rsp ${_exports}.list)
