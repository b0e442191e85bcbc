# Test programs of the animation stream (anim/bake/) link its library as well.
foreach(prog anim_clay_stream_test anim_gltf_stream_test anim_stream_player_test
        anim_animated_meshes_test anim_start_pose_test anim_damaged_play_test anim_fuzz_regress_test)
  if(TARGET ${prog})
    target_link_libraries(${prog} PRIVATE orvel_anim_bake)
  endif()
endforeach()
