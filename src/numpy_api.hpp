// What the two NumPy-facing files of the frame share. Include after numpy/arrayobject.h.
#pragma once

#include "frame.hpp"

namespace quelvar {

// NumPy's multiarray module: where the C-API capsule and the borrow registry live.
Ref import_multiarray();

// Shared borrows of array arguments, through the process-wide registry.
void acquire_shared_borrow(PyObject* array);
void release_shared_borrow(PyObject* array) noexcept;

}  // namespace quelvar
