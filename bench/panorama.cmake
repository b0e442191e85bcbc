# A 4096-wide panorama of a 200 k-triangle home: faces, resampling, dome radius and PNG
# encoding timed apart, beside libpng encoding the same pixels at level 6 (bench only).
find_package(PNG)
if(PNG_FOUND)
  orvel_bench(panorama SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/panorama_bench.cpp
    LIBS orvel_runtime orvel_render orvel_shadertex orvel_core PNG::PNG)
endif()
