# Locomotion::update per frame kind on a 512 x 512 walk grid and a 200k-triangle mesh collider,
# beside the same teleport arc as 90 direct WorldRuntime::trace calls.
if(TARGET orvel_locomotion)
  orvel_bench(locomotion SOURCES locomotion_bench.cpp LIBS orvel_locomotion orvel_walk)
endif()
