// The array-borrow registry: a record of which array buffers are borrowed shared or
// exclusively, published on NumPy's multiarray module and shared with every extension
// module of the process that uses the same record.
#include <cstdint>
#include <numeric>
#include <unordered_map>
#include <vector>

#include "frame.hpp"

#define NO_IMPORT_ARRAY
#include <numpy/arrayobject.h>

#include "numpy_api.hpp"

namespace quelvar {

namespace {

// The record shared with every extension module of the process that uses this registry.
struct BorrowApi {
    // Readers refuse 0; this file publishes 1.
    std::uint64_t version;
    // An opaque pointer passed back as the first argument of each function; here it is a
    // BorrowState.
    void* state;
    // Functions return 0 on success and -1 on a conflicting borrow; acquire_mut also returns -2
    // for a read-only array.
    int (*acquire)(void*, PyObject*);
    int (*acquire_mut)(void*, PyObject*);
    void (*release)(void*, PyObject*);
    void (*release_mut)(void*, PyObject*);
};

// The attribute on NumPy's multiarray module. The first module to arrive creates the record, and
// each later one adopts it.
constexpr const char* registry_attribute = "_quelvar_array_borrows";
constexpr const char* registry_capsule_name = "quelvar._array_borrows";

struct RegionKey {
    char* start;
    char* end;
    char* data;
    // The gcd of all strides, used by conflict to tell interleaved regions apart.
    std::intptr_t gcd_strides;
    bool operator==(const RegionKey&) const = default;
};

struct Borrow {
    RegionKey key;
    std::int64_t count;  // > 0: shared borrows; -1: one exclusive borrow
};

using BorrowState = std::unordered_map<void*, std::vector<Borrow>>;

// Follows chains of array bases to the first non-array owner, or to an array with no base. Every
// view of the same memory, such as a[::2] of an array that owns its data, is therefore filed under
// one key.
void* base_address(PyArrayObject* array) {
    PyArrayObject* a = array;
    for (;;) {
        PyObject* base = PyArray_BASE(a);
        if (!base) return a;
        if (!PyArray_Check(base)) return base;
        a = reinterpret_cast<PyArrayObject*>(base);
    }
}

// Negative extents lower the start and positive ones raise the end. For shape (3,) with stride -8
// and itemsize 8, the extent is -16, so the range runs from data-16 to data+8. An empty array gets
// a zero-length range at data, which overlaps nothing.
RegionKey region_key(PyArrayObject* a) {
    char* data = static_cast<char*>(PyArray_DATA(a));
    const int nd = PyArray_NDIM(a);
    const npy_intp* dims = PyArray_DIMS(a);
    const npy_intp* strides = PyArray_STRIDES(a);
    std::intptr_t lo = 0, hi = 0, g = 0;
    bool empty = false;
    for (int i = 0; i < nd; ++i) {
        if (dims[i] == 0) empty = true;
        const std::intptr_t extent = (dims[i] - 1) * strides[i];
        (extent < 0 ? lo : hi) += extent;
        g = std::gcd(g, static_cast<std::intptr_t>(strides[i]));
    }
    if (nd == 0) g = 1;
    if (empty) return {data, data, data, g};
    return {data + lo, data + hi + PyArray_ITEMSIZE(a), data, g};
}

// The byte ranges must overlap, and the first elements must lie on a common stride lattice. For
// float64 a[::2] and a[1::2], g is 16 and the distance is 8, so there is no conflict. A g of 0
// means all strides are zero, and then only the same data pointer conflicts.
bool conflict(const RegionKey& a, const RegionKey& b) {
    if (a.start >= b.end || b.start >= a.end) return false;
    const std::intptr_t g = std::gcd(a.gcd_strides, b.gcd_strides);
    const std::intptr_t distance = a.data > b.data ? a.data - b.data : b.data - a.data;
    return g == 0 ? distance == 0 : distance % g == 0;
}

// Counts another borrow of an identical region. A new region is added unless an exclusive borrow
// overlaps it; shared borrows may overlap each other freely.
int acquire_shared(void* state, PyObject* obj) {
    auto& bases = *static_cast<BorrowState*>(state);
    auto* array = reinterpret_cast<PyArrayObject*>(obj);
    const RegionKey key = region_key(array);
    auto& borrows = bases[base_address(array)];
    for (Borrow& b : borrows) {
        if (b.key == key) {
            // release_any removes an entry when its count reaches 0, so a present entry never
            // holds 0.
            if (b.count == 0) fault("assertion failed: borrow count of a present region is not 0");
            if (b.count < 0 || b.count == INT64_MAX) return -1;
            ++b.count;
            return 0;
        }
    }
    for (const Borrow& b : borrows)
        if (b.count < 0 && conflict(b.key, key)) return -1;
    borrows.push_back({key, 1});
    return 0;
}

// Any existing borrow of an identical or overlapping region, shared or exclusive, refuses. A
// refused acquire has already found an entry, so it never leaves an empty list.
int acquire_exclusive(void* state, PyObject* obj) {
    auto* array = reinterpret_cast<PyArrayObject*>(obj);
    if (!PyArray_ISWRITEABLE(array)) return -2;
    auto& bases = *static_cast<BorrowState*>(state);
    const RegionKey key = region_key(array);
    auto& borrows = bases[base_address(array)];
    for (const Borrow& b : borrows)
        if (b.key == key || conflict(b.key, key)) return -1;
    borrows.push_back({key, -1});
    return 0;
}

// A base that is not recorded is ignored. The first identical key is released: shared drops one
// count, and exclusive removes the entry. Removal swaps in the last entry, since order does not
// matter, and an emptied list is erased so the map does not grow.
void release_any(void* state, PyObject* obj, bool exclusive) {
    auto& bases = *static_cast<BorrowState*>(state);
    auto* array = reinterpret_cast<PyArrayObject*>(obj);
    auto it = bases.find(base_address(array));
    if (it == bases.end()) return;
    const RegionKey key = region_key(array);
    auto& borrows = it->second;
    for (std::size_t i = 0; i < borrows.size(); ++i) {
        if (borrows[i].key != key) continue;
        if (exclusive || --borrows[i].count == 0) {
            borrows[i] = borrows.back();
            borrows.pop_back();
        }
        break;
    }
    if (borrows.empty()) bases.erase(it);
}

void release_shared(void* state, PyObject* obj) { release_any(state, obj, false); }
void release_exclusive(void* state, PyObject* obj) { release_any(state, obj, true); }

// The capsule's destructor, which acts only when the capsule carries this file's name.
void destroy_registry(PyObject* capsule) {
    auto* api = static_cast<BorrowApi*>(PyCapsule_GetPointer(capsule, registry_capsule_name));
    if (!api) {
        PyErr_Clear();
        return;
    }
    delete static_cast<BorrowState*>(api->state);
    delete api;
}

const BorrowApi& create_or_find_registry() {
    Ref mod = import_multiarray();
    PyObject* found = PyObject_GetAttrString(mod.get(), registry_attribute);
    if (!found) {
        PyErr_Clear();
        auto* api = new BorrowApi{1, new BorrowState, acquire_shared, acquire_exclusive,
                                  release_shared, release_exclusive};
        PyObject* capsule = PyCapsule_New(api, registry_capsule_name, destroy_registry);
        if (!capsule) {
            delete static_cast<BorrowState*>(api->state);
            delete api;
            throw_pending();
        }
        // Dropping the capsule runs destroy_registry, which frees the record and its state.
        if (PyObject_SetAttrString(mod.get(), registry_attribute, capsule) < 0) {
            Py_DECREF(capsule);
            throw_pending();
        }
        return *api;  // the module attribute keeps the capsule alive for the process
    }
    Ref capsule = Ref::steal(found);
    if (!PyCapsule_CheckExact(capsule.get()))
        throw_type_error(downcast_error_text(capsule.get(), "PyCapsule"));
    const char* name = PyCapsule_GetName(capsule.get());
    if (!name && PyErr_Occurred()) throw_pending();
    // Passes the capsule's own name, so a record published under any name is accepted.
    auto* api = static_cast<const BorrowApi*>(PyCapsule_GetPointer(capsule.get(), name));
    if (!api) throw_pending();
    if (api->version == 0)
        throw_type_error("version 0 of the array borrow registry is not supported");
    capsule.release();  // never released, so the record stays valid
    return *api;
}

// Called inside a catch block: an unusable registry is a fault, showing why.
[[noreturn]] void registry_fault() {
    // Turns the caught C++ exception into a pending Python error so the fault text can show it.
    set_python_error_from_current_exception();
    fault("Interal borrow checking API error: " + shown_pending_error());
}

// Cached after the first success. A failure is a fault, so no exception leaves this function.
const BorrowApi& borrow_registry() {
    static const BorrowApi* api = nullptr;
    if (!api) {
        try {
            api = &create_or_find_registry();
        } catch (const Error&) {
            registry_fault();
        } catch (const PythonError&) {
            registry_fault();
        }
    }
    return *api;
}

}  // namespace

void acquire_shared_borrow(PyObject* array) {
    const BorrowApi& api = borrow_registry();
    const int rc = api.acquire(api.state, array);
    if (rc == -1) fault("an array argument is already borrowed exclusively elsewhere");
    // A registry published by another module may return codes that this file never produces.
    if (rc != 0) fault("Unexpected return code " + std::to_string(rc) + " from borrow checking API");
}

void release_shared_borrow(PyObject* array) noexcept {
    const BorrowApi& api = borrow_registry();  // present: the borrow was taken through it
    api.release(api.state, array);
}

}  // namespace quelvar
