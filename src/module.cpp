// The initialisation entry and the module body: functions and the class are added in
// one fixed order, each name appended to __all__ before its attribute is set.
#include <algorithm>
#include <atomic>
#include <unordered_map>

#include "frame.hpp"

namespace quelvar {

namespace {

// The module's contents in registration order; a name with no registration yet (a
// function still to be built) is skipped.
constexpr const char* registration_order[] = {
    "sum_as_string", "dtw_distance", "transfer_entropy", "ols", "ols_predict", "ols_residuals",
    "min_range_loop", "max_range_loop", "rolling_volatility", "rolling_cv", "rolling_qcv",
    "vectorize_sentences", "vectorize_sentences_list", "jaccard_similarity", "identify_segments",
    "trend", "trend_fast", "find_max_range_product", "min_word_edit_distance",
    "find_local_peaks_within_window", "rolling_window_stat", "PriceTree", "compute_max_eigenvalue",
    "find_follow_volume_sum_same_price", "find_follow_volume_sum_same_price_and_flag",
    "mark_follow_groups", "mark_follow_groups_with_flag", "find_half_energy_time",
    "find_half_extreme_time", "calculate_large_order_nearby_small_order_time_gap",
    "calculate_shannon_entropy_change", "calculate_shannon_entropy_change_at_low",
    "calculate_base_entropy", "calculate_window_entropy", "brachistochrone_curve",
    "dataframe_corrwith",
};

// One registration: a non-null `type` marks a class, and register_module_contents then calls
// add_class; otherwise `function` and `doc` describe a fastcall-with-keywords function.
struct Entry {
    const char* doc = nullptr;
    _PyCFunctionFastWithKeywords function = nullptr;
    PyObject* (*type)() = nullptr;
};

// Keys are string_views of the names passed to the registration constructors, so those strings
// must outlive the map.
struct NameHash {
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// Built on first use, so registration objects constructed during static initialisation, in any
// order across files, still find the map ready before they insert.
std::unordered_map<std::string_view, Entry, NameHash>& registry() {
    static std::unordered_map<std::string_view, Entry, NameHash> r;
    return r;
}

// Set by the first PyInit_quelvar call; the exchange lets only one call in the process go on to
// register contents.
std::atomic<bool> initialised{false};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "quelvar",
    "Tick-data and numeric-series analysis in compiled code: time-window scans, order-flow "
    "entropy, a price tree, rolling statistics, regression, DTW and text similarity.",
    0, nullptr, nullptr, nullptr, nullptr, nullptr};

// Returns a new reference to module.__all__. A missing attribute yields a fresh empty list stored
// on the module, any other lookup error is rethrown, and a non-list raises TypeError.
PyObject* all_list(PyObject* module) {
    PyObject* all = PyObject_GetAttrString(module, "__all__");
    if (!all) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_pending();
        PyErr_Clear();
        Ref fresh = checked(PyList_New(0));
        if (PyObject_SetAttrString(module, "__all__", fresh.get()) < 0) throw_pending();
        return fresh.release();
    }
    if (!PyList_Check(all)) {
        // Holds the fetched reference so it is dropped as the type error unwinds.
        Ref owned = Ref::steal(all);
        throw_type_error(downcast_error_text(all, "PyList"));
    }
    return all;
}

// The name is appended to __all__ before the attribute is set, so a failing setattr still leaves
// the name listed.
void add_named(PyObject* module, PyObject* name, PyObject* value) {
    Ref all = Ref::steal(all_list(module));
    if (PyList_Append(all.get(), name) < 0) {
        fault("could not append __name__ to __all__: " + shown_pending_error());
    }
    if (PyObject_SetAttr(module, name, value) < 0) throw_pending();
}

void add_function(PyObject* module, const char* name, const Entry& entry) {
    const char* module_name = PyModule_GetName(module);
    if (!module_name) throw_pending();
    Ref module_name_str = checked(PyUnicode_FromString(module_name));
    // The function object points at its definition for the life of the process.
    auto* def = new PyMethodDef{name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(entry.function)),
                                METH_FASTCALL | METH_KEYWORDS, entry.doc};
    // The function is bound to the module as its self and gets the module's name as its
    // __module__.
    Ref function = checked(PyCMethod_New(def, module, module_name_str.get(), nullptr));
    // The key comes from the function's own __name__, which PyCMethod_New takes from `name` in the
    // definition.
    Ref function_name = checked(PyObject_GetAttrString(function.get(), "__name__"));
    if (!PyUnicode_Check(function_name.get()))
        throw_type_error(downcast_error_text(function_name.get(), "PyString"));
    add_named(module, function_name.get(), function.get());
}

void add_class(PyObject* module, const char* name, const Entry& entry) {
    // The type factory returns a new reference or null; on null any pending Python error is
    // printed, which also clears it, before the fault is raised.
    PyObject* type = entry.type();
    if (!type) {
        if (PyErr_Occurred()) PyErr_Print();
        fault(std::string("An error occurred while initializing class ") + name);
    }
    Ref owned = Ref::steal(type);
    Ref name_str = checked(PyUnicode_FromString(name));
    add_named(module, name_str.get(), type);
}

// Two passes. The first makes every registered name appear in registration_order. The second adds
// entries in that order, so __all__ follows the array rather than the map's unordered iteration.
void register_module_contents(PyObject* module) {
    // A declaration whose name the order does not list would silently stay out of the module.
    for (const auto& [declared, entry] : registry()) {
        const bool listed = std::any_of(std::begin(registration_order), std::end(registration_order),
                                        [&](const char* name) { return declared == name; });
        if (!listed) fault("declared but not in the registration order: " + std::string(declared));
    }
    for (const char* name : registration_order) {
        auto it = registry().find(name);
        // Example: with only "ols" and "PriceTree" registered, "ols" is added as a function and
        // then "PriceTree" as a class, and every other name is skipped.
        if (it == registry().end()) continue;
        if (it->second.type) add_class(module, name, it->second);
        else add_function(module, name, it->second);
    }
}

}  // namespace

FunctionRegistration::FunctionRegistration(const char* name, const char* doc,
                                           _PyCFunctionFastWithKeywords function) {
    // operator[] assignment means a second registration under the same name replaces the first.
    registry()[name] = Entry{doc, function, nullptr};
}

ClassRegistration::ClassRegistration(const char* name, PyObject* (*type)()) {
    // A class entry carries only its factory; doc and function stay null.
    registry()[name] = Entry{nullptr, nullptr, type};
}

}  // namespace quelvar

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_quelvar() {
    using namespace quelvar;
    return guarded([]() -> Ref {
        // The module is created before the once-only check, so on a repeated call it is released
        // as the error unwinds.
        Ref module = checked(PyModule_Create2(&module_def, 1013));
        if (initialised.exchange(true))
            throw Error(ErrorKind::Import,
                        "quelvar may be initialised only once per interpreter process");
        // Runs only on the first initialisation, after the flag is already set.
        register_module_contents(module.get());
        return module;
    });
}
