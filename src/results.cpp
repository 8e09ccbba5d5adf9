// Native values to new Python objects.
#include <bit>

#include "frame.hpp"

namespace quelvar {

Ref make_none() { return Ref::borrow(Py_None); }
Ref make_bool(bool v) { return Ref::borrow(v ? Py_True : Py_False); }
Ref make_float(double v) { return constructed(PyFloat_FromDouble(v)); }
Ref make_int(std::int64_t v) { return constructed(PyLong_FromLongLong(v)); }
Ref make_uint(std::uint64_t v) { return constructed(PyLong_FromUnsignedLongLong(v)); }

Ref make_str(std::string_view utf8) {
    // A single ASCII character is the interpreter's cached one-character string.
    if (utf8.size() == 1 && static_cast<unsigned char>(utf8[0]) < 0x80)
        return constructed(PyUnicode_FromOrdinal(static_cast<unsigned char>(utf8[0])));
    return constructed(PyUnicode_FromStringAndSize(utf8.data(), static_cast<Py_ssize_t>(utf8.size())));
}

Ref make_float_list(const std::vector<double>& values) { return make_list(values, make_float); }

// Results of sliding windows and follow sums repeat (counts, extremes, multiples of lot
// sizes), so a small table of recent objects keyed by the bits saves most allocations, and
// their frees when the list goes: a float's identity means nothing. 0.0 and -0.0 (and NaN
// payloads) keep objects of their own.
Ref make_float_list_sharing_equal_items(const std::vector<double>& values) {
    struct Slot {
        std::uint64_t key = 0;
        PyObject* object = nullptr;  // borrowed: the list holds it
    };
    constexpr unsigned slot_bits = 12;
    std::vector<Slot> table(std::size_t{1} << slot_bits);
    return make_list(values, [&](double value) {
        const auto key = std::bit_cast<std::uint64_t>(value);
        Slot& slot = table[(key * 0x9E3779B97F4A7C15ull) >> (64 - slot_bits)];
        if (slot.object && slot.key == key) return Ref::borrow(slot.object);
        Ref object = make_float(value);
        slot = {key, object.get()};
        return object;
    });
}
Ref make_bool_list(const std::vector<std::uint8_t>& values) {
    return make_list(values, [](std::uint8_t v) { return make_bool(v != 0); });
}
Ref make_int_list(const std::vector<std::int32_t>& values) { return make_list(values, make_int); }
Ref make_int_list(const std::vector<std::int64_t>& values) { return make_list(values, make_int); }
Ref make_int_list(const std::vector<std::uint64_t>& values) { return make_list(values, make_uint); }

Ref make_tuple(std::initializer_list<Ref> items) {
    Ref tuple = constructed(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
    Py_ssize_t i = 0;
    for (const Ref& item : items) PyTuple_SET_ITEM(tuple.get(), i++, Ref(item).release());
    return tuple;
}

Ref make_str_pair_list(const std::vector<std::pair<std::string, std::string>>& pairs) {
    return make_list(pairs, [](const std::pair<std::string, std::string>& p) {
        return make_tuple({make_str(p.first), make_str(p.second)});
    });
}

Ref make_str_float_dict(const std::vector<std::pair<std::string, double>>& entries) {
    Ref dict = constructed(PyDict_New());
    for (const auto& [key, value] : entries) {
        Ref k = make_str(key);
        Ref v = make_float(value);
        if (PyDict_SetItem(dict.get(), k.get(), v.get()) < 0) {
            fault("Failed to set_item on dict: " + shown_pending_error());
        }
    }
    return dict;
}

}  // namespace quelvar
