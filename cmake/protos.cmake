# gRPC stubs for the container runtimes: containerd's API, generated at build
# time from the Debian package's definitions (the few services the handler
# calls), and the project's own minimal CRI definitions (v1alpha2 and v1).
# The library qv_protos is linked into the containerd and CRI module
# (cmake/ctd-module.cmake).
find_package(Protobuf REQUIRED)
find_program(QV_GRPC_CPP_PLUGIN grpc_cpp_plugin REQUIRED)
pkg_check_modules(GRPCPP REQUIRED IMPORTED_TARGET grpc++)

set(QV_GOCODE /usr/share/gocode/src CACHE PATH "Go sources of the Debian containerd and gogo-protobuf packages")
set(_ctd github.com/containerd/containerd/api)
set(_ctd_services containers content images leases snapshots diff tasks version)
set(_ctd_types types/mount types/descriptor types/metrics types/task/task)

set(_stage ${CMAKE_BINARY_DIR}/protosrc)
set(_out ${CMAKE_BINARY_DIR}/protogen)
file(MAKE_DIRECTORY ${_stage} ${_out})

set(_protos "")       # staged paths, relative to _stage
set(_service_protos "")
foreach(s ${_ctd_services})
  list(APPEND _protos ${_ctd}/services/${s}/v1/${s}.proto)
  list(APPEND _service_protos ${_ctd}/services/${s}/v1/${s}.proto)
endforeach()
foreach(t ${_ctd_types})
  list(APPEND _protos ${_ctd}/${t}.proto)
endforeach()

# Staged copies in the build tree (never in the repository): protoc's C++
# generator refuses weak imports, so they become plain ones.
set(_staged "")
foreach(p ${_protos})
  get_filename_component(_dir ${_stage}/${p} DIRECTORY)
  add_custom_command(OUTPUT ${_stage}/${p}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${_dir}
    COMMAND sh -c "sed -e \"s/^import weak /import /\" \"$0\" > \"$1\"" ${QV_GOCODE}/${p} ${_stage}/${p}
    DEPENDS ${QV_GOCODE}/${p}
    VERBATIM)
  list(APPEND _staged ${_stage}/${p})
endforeach()
set(_gogo gogoproto/gogo.proto)
add_custom_command(OUTPUT ${_stage}/${_gogo}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${_stage}/gogoproto
  COMMAND ${CMAKE_COMMAND} -E copy ${QV_GOCODE}/github.com/gogo/protobuf/gogoproto/gogo.proto ${_stage}/${_gogo}
  DEPENDS ${QV_GOCODE}/github.com/gogo/protobuf/gogoproto/gogo.proto
  VERBATIM)
list(APPEND _protos ${_gogo})
list(APPEND _staged ${_stage}/${_gogo})

# The CRI definitions are the project's own (proto/cri/<version>/api.proto).
foreach(v v1alpha2 v1)
  set(p cri/${v}/api.proto)
  add_custom_command(OUTPUT ${_stage}/${p}
    COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_SOURCE_DIR}/proto/${p} ${_stage}/${p}
    DEPENDS ${CMAKE_SOURCE_DIR}/proto/${p}
    VERBATIM)
  list(APPEND _protos ${p})
  list(APPEND _service_protos ${p})
  list(APPEND _staged ${_stage}/${p})
endforeach()

set(_gen_srcs "")
set(_gen_outs "")
foreach(p ${_protos})
  string(REGEX REPLACE "\\.proto$" "" _b ${p})
  list(APPEND _gen_outs ${_out}/${_b}.pb.cc ${_out}/${_b}.pb.h)
  list(APPEND _gen_srcs ${_out}/${_b}.pb.cc)
  if(p IN_LIST _service_protos)
    list(APPEND _gen_outs ${_out}/${_b}.grpc.pb.cc ${_out}/${_b}.grpc.pb.h)
    list(APPEND _gen_srcs ${_out}/${_b}.grpc.pb.cc)
  endif()
endforeach()

# One protoc run: messages for all, stubs only for the service files.
add_custom_command(OUTPUT ${_gen_outs}
  COMMAND ${Protobuf_PROTOC_EXECUTABLE} -I ${_stage} -I ${Protobuf_INCLUDE_DIRS} --cpp_out=${_out} ${_protos}
  COMMAND ${Protobuf_PROTOC_EXECUTABLE} -I ${_stage} -I ${Protobuf_INCLUDE_DIRS} --grpc_out=${_out}
          --plugin=protoc-gen-grpc=${QV_GRPC_CPP_PLUGIN} ${_service_protos}
  DEPENDS ${_staged}
  WORKING_DIRECTORY ${_stage}
  COMMENT "Generating the container runtimes' gRPC stubs"
  VERBATIM)

add_library(qv_protos STATIC ${_gen_srcs})
# Generated code: no warnings of ours, and a light optimisation level so the
# two shared cores are not tied up by it.
target_compile_options(qv_protos PRIVATE -w -O1)
target_include_directories(qv_protos SYSTEM PUBLIC ${_out})
target_link_libraries(qv_protos PUBLIC PkgConfig::GRPCPP protobuf::libprotobuf)
target_link_libraries(qv_container PUBLIC OpenSSL::Crypto)
