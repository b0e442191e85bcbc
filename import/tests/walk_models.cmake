# The collider simplification on imported sample models needs the walk builder and the model
# importer.
target_link_libraries(import_walk_models_test PRIVATE orvel_walk orvel_gltf)
