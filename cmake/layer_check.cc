// Empty: the layer check's shared object consists of one layer's objects
// (cmake/FilterLogLayers.cmake); this file only gives CMake a source.
