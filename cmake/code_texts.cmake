# The code texts of the node keys: each listed module's files, in the order given, embedded
# into the engine as one text per module. Regenerated whenever one of the files changes.
set(KVT_CODE_TEXTS
  "py=numerics/py.h,numerics/py.cpp,numerics/py_seq.h,numerics/py_seq.cpp"
  "pymath=numerics/pymath.h,numerics/pymath_exact.h,numerics/pymath.cpp"
  "nd=numerics/nd.h,numerics/nd.cpp,numerics/nd_mat.h,numerics/nd_mat.cpp"
  "lapack=numerics/lapack.h,numerics/lapack.cpp,numerics/lapack_netlib.cpp"
  "nprand=numerics/nprand.h,numerics/nprand.cpp,numerics/nprand_ziggurat.h,numerics/nprand_ziggurat.cpp"
  "laps=tables/laps.h,tables/laps.cpp,tables/laps_build.cpp,tables/laps_builder.cpp,tables/laps_derive.cpp"
  "events=tables/events.h,tables/events.cpp,tables/events_builder.cpp"
  "driving=tables/driving.h,tables/driving.cpp"
  "telemetry=tables/telemetry.h,tables/telemetry.cpp,tables/telemetry_build.cpp,tables/telemetry_laps.h,tables/telemetry_laps.cpp,tables/telemetry_segments.h,tables/telemetry_segments.cpp,tables/telemetry_table.h,tables/telemetry_table.cpp"
  "strategy=models/strategy.h,models/strategy_regret.h,models/strategy_regret.cpp,models/strategy_snapshot.cpp,models/strategy_pairs.cpp,models/strategy_catch.cpp,models/strategy_zb.cpp,models/strategy_stops.cpp,models/strategy_undercut.cpp,models/strategy_cov.h,models/strategy_cov.cpp"
  "pitcycle=models/pitcycle.h,models/pitcycle.cpp"
  "fuel=models/fuel.h,models/fuel.cpp,data/circuits.json"
  "model=models/model.h,models/model.cpp,models/model_solver.h,models/model_solver.cpp,models/singular.h,models/singular.cpp"
  "dirty_air=models/dirty_air.h,models/dirty_air.cpp"
  "stint_se=models/stint_se.h,models/stint_se.cpp"
  "track=track/track.h,track/track.cpp,data/circuits.json"
  "minisectors=track/minisectors.h,track/minisectors.cpp"
  "corners=track/corners.h,track/corners.cpp,track/corners_segment.h,track/corners_layout.cpp,track/corners_measure.cpp,track/corners_laps.h,track/corners_laps.cpp,track/corners_signature.h,track/corners_signature.cpp,track/corners_score.cpp,track/corners_sig.cpp"
  "straighttime=track/straighttime.h,track/straighttime.cpp"
  "packs::core=packs/core.h,packs/core.cpp"
  "packs::pace=packs/pace.h,packs/pace.cpp,packs/pace_consistency.cpp,packs/pace_true.cpp"
  "packs::traffic=packs/traffic.h,packs/traffic.cpp"
  "packs::energy=packs/energy.h,packs/energy.cpp"
  "packs::track=packs/track.h,packs/track_detail.h,packs/track.cpp,packs/track_rows.cpp"
  "packs::racecraft=packs/racecraft.h,packs/racecraft.cpp"
  "packs::strategy=packs/strategy.h,packs/strategy.cpp,packs/strategy_regret.cpp")

set(KVT_CODE_TEXTS_OUT ${CMAKE_BINARY_DIR}/generated/code_texts.cpp)
set(KVT_CODE_TEXTS_DEPENDS "")
foreach(entry ${KVT_CODE_TEXTS})
  string(REGEX REPLACE "^[^=]*=" "" files "${entry}")
  string(REPLACE "," ";" files "${files}")
  foreach(f ${files})
    list(APPEND KVT_CODE_TEXTS_DEPENDS ${CMAKE_SOURCE_DIR}/engine/${f})
  endforeach()
endforeach()
string(REPLACE ";" "+" KVT_CODE_TEXTS_ARG "${KVT_CODE_TEXTS}")
add_custom_command(
  OUTPUT ${KVT_CODE_TEXTS_OUT}
  COMMAND ${CMAKE_COMMAND} "-DENTRIES=${KVT_CODE_TEXTS_ARG}" -DSRC=${CMAKE_SOURCE_DIR}/engine
          -DOUT=${KVT_CODE_TEXTS_OUT} -P ${CMAKE_SOURCE_DIR}/cmake/code_texts_gen.cmake
  DEPENDS ${KVT_CODE_TEXTS_DEPENDS} ${CMAKE_SOURCE_DIR}/cmake/code_texts_gen.cmake
          ${CMAKE_SOURCE_DIR}/cmake/code_texts.cmake
  COMMENT "Embedding the code texts")
target_sources(kvt PRIVATE ${KVT_CODE_TEXTS_OUT})

# The built-in circuit catalogue, compiled in as one text (its bytes are also in the "track"
# code text above, so a changed marker re-keys every cached layout).
set(KVT_CIRCUITS_OUT ${CMAKE_BINARY_DIR}/generated/circuits_json.cpp)
add_custom_command(
  OUTPUT ${KVT_CIRCUITS_OUT}
  COMMAND ${CMAKE_COMMAND} -DIN=${CMAKE_SOURCE_DIR}/engine/data/circuits.json -DOUT=${KVT_CIRCUITS_OUT}
          -DNAME=kvt::track::detail::circuits_json -DFILE_NAME=engine/data/circuits.json
          -P ${CMAKE_SOURCE_DIR}/cmake/embed_file.cmake
  DEPENDS ${CMAKE_SOURCE_DIR}/engine/data/circuits.json ${CMAKE_SOURCE_DIR}/cmake/embed_file.cmake
  COMMENT "Embedding the circuit catalogue")
target_sources(kvt PRIVATE ${KVT_CIRCUITS_OUT})

# The official circuit figures, the circuit outline catalogue and the layout outlines, compiled in
# as texts.
foreach(embedded "circuits_official.json=kvt::season::detail::circuits_official_json"
                 "circuit_outlines.json=kvt::views::detail::circuit_outlines_json"
                 "circuit_layouts.json=kvt::views::detail::circuit_layouts_json")
  string(REGEX REPLACE "=.*$" "" file "${embedded}")
  string(REGEX REPLACE "^[^=]*=" "" fn "${embedded}")
  string(REPLACE "." "_" stem "${file}")
  set(out ${CMAKE_BINARY_DIR}/generated/${stem}.cpp)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DIN=${CMAKE_SOURCE_DIR}/engine/data/${file} -DOUT=${out} -DNAME=${fn}
            -DFILE_NAME=engine/data/${file} -P ${CMAKE_SOURCE_DIR}/cmake/embed_file.cmake
    DEPENDS ${CMAKE_SOURCE_DIR}/engine/data/${file} ${CMAKE_SOURCE_DIR}/cmake/embed_file.cmake
    COMMENT "Embedding ${file}")
  target_sources(kvt PRIVATE ${out})
endforeach()
