# Fails when a source file includes a header of a layer above its own.
#
#   cmake -DSOURCE_ROOT=<repo> -P cmake/check_include_layers.cmake
#
# Libraries are stacked: each may include only from its own directory and
# the layers below it, so a library never needs what is built on top of it
# and the link order stays a plain stack. Layers are path prefixes under the
# repository root; a file belongs to the layer of its longest matching
# prefix. Entries with the same rank are siblings: they may not include each
# other. Everything under a layer counts, tests and fuzz targets included:
# a test of a lower library that needs a higher one belongs with the higher.

set(layers
  # rank  prefix
  0 kovra-core/src/core
  1 kovra-core/src/runtime
  2 kovra-codec
  3 p2p
  3 kovra-network
  3 kovra-ledger
  3 kovra-metrics
  3 kovra-verifier
  3 kovra-gateway
  4 daemon/src/wire
  5 daemon/src/node
  5 daemon/src/tracing
  5 daemon/src/telemetry_ws
  5 daemon/src/api/http
  6 daemon/src/inference
  7 daemon/src/api
  8 daemon/src/main
  9 engine
  9 interop
  9 bench)

# Where a quoted include is looked up, as the targets' include directories
# have it: each component's src/, and the repository root for p2p/.
set(include_roots
  kovra-core/src kovra-codec/src kovra-network/src kovra-ledger/src kovra-metrics/src
  kovra-gateway/src kovra-verifier/src daemon/src .)

if(NOT SOURCE_ROOT)
  message(FATAL_ERROR "SOURCE_ROOT is not set")
endif()

set(prefixes "")
set(ranks "")
list(LENGTH layers n)
math(EXPR last "${n} - 1")
foreach(i RANGE 0 ${last} 2)
  math(EXPR j "${i} + 1")
  list(GET layers ${i} rank)
  list(GET layers ${j} prefix)
  list(APPEND ranks ${rank})
  list(APPEND prefixes ${prefix})
endforeach()

# Sets <out>_index to the entry of the longest prefix holding `path`
# (relative to the root), or -1 when no layer holds it.
function(layer_of path out)
  set(best -1)
  set(best_len 0)
  set(k 0)
  foreach(prefix IN LISTS prefixes)
    string(LENGTH "${prefix}" len)
    string(FIND "${path}" "${prefix}/" at)
    if(at EQUAL 0 AND len GREATER best_len)
      set(best ${k})
      set(best_len ${len})
    endif()
    math(EXPR k "${k} + 1")
  endforeach()
  set(${out}_index ${best} PARENT_SCOPE)
endfunction()

set(faults "")
foreach(prefix IN LISTS prefixes)
  file(GLOB_RECURSE files RELATIVE ${SOURCE_ROOT}
    ${SOURCE_ROOT}/${prefix}/*.h ${SOURCE_ROOT}/${prefix}/*.cc)
  foreach(file IN LISTS files)
    if(file MATCHES "/node_modules/")
      continue()
    endif()
    layer_of(${file} from)
    list(GET prefixes ${from_index} from_prefix)
    if(NOT from_prefix STREQUAL prefix)
      continue()  # a deeper layer of its own lists it
    endif()
    list(GET ranks ${from_index} from_rank)
    file(STRINGS ${SOURCE_ROOT}/${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*$" "\\1" header "${line}")
      set(resolved "")
      foreach(root IN LISTS include_roots)
        if(EXISTS ${SOURCE_ROOT}/${root}/${header})
          file(RELATIVE_PATH resolved ${SOURCE_ROOT} ${SOURCE_ROOT}/${root}/${header})
          break()
        endif()
      endforeach()
      if(resolved STREQUAL "")
        continue()  # a generated or a neighbouring header
      endif()
      layer_of(${resolved} to)
      if(to_index EQUAL -1 OR to_index EQUAL from_index)
        continue()
      endif()
      list(GET ranks ${to_index} to_rank)
      if(to_rank LESS from_rank)
        continue()
      endif()
      list(GET prefixes ${to_index} to_prefix)
      list(APPEND faults "${file} (${from_prefix}) includes ${resolved} (${to_prefix})")
    endforeach()
  endforeach()
endforeach()

if(faults)
  list(JOIN faults "\n  " text)
  message(FATAL_ERROR "includes from a layer that is not below:\n  ${text}")
endif()
message(STATUS "every include runs downward")
