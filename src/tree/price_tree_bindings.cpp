// The PriceTree class as Python sees it: type object, constructor, build_tree and the
// read-only properties, each call holding a borrow of the object.
#include <new>

#include "frame.hpp"
#include "tree/price_tree.hpp"

namespace quelvar::tree {

namespace {

struct PriceTreeObject {
    PyObject_HEAD
    PriceTreeState state;
    std::int64_t borrow;  // 0 free, n > 0 while n shared borrows are held, -1 exclusive
};

PyTypeObject* price_tree_type = nullptr;  // made once, kept for the process

PriceTreeObject* receiver(PyObject* self) {
    if (!price_tree_type || !PyObject_TypeCheck(self, price_tree_type))
        throw_type_error(downcast_error_text(self, "PriceTree"));
    return reinterpret_cast<PriceTreeObject*>(self);
}

// Only reachable when a call on the object runs Python code that comes back to it.
class SharedBorrow {
public:
    explicit SharedBorrow(PyObject* self) : object_(receiver(self)) {
        if (object_->borrow == -1) throw_runtime_error("Already mutably borrowed");
        ++object_->borrow;
    }
    SharedBorrow(const SharedBorrow&) = delete;
    SharedBorrow& operator=(const SharedBorrow&) = delete;
    ~SharedBorrow() { --object_->borrow; }
    const PriceTreeState& state() const noexcept { return object_->state; }

private:
    PriceTreeObject* object_;
};

class ExclusiveBorrow {
public:
    explicit ExclusiveBorrow(PyObject* self) : object_(receiver(self)) {
        if (object_->borrow != 0) throw_runtime_error("Already borrowed");
        object_->borrow = -1;
    }
    ExclusiveBorrow(const ExclusiveBorrow&) = delete;
    ExclusiveBorrow& operator=(const ExclusiveBorrow&) = delete;
    ~ExclusiveBorrow() { object_->borrow = 0; }
    PriceTreeState& state() const noexcept { return object_->state; }

private:
    PriceTreeObject* object_;
};

// ---------------------------------------------------------------- constructor

constexpr Signature new_signature{"__new__", "PriceTree", nullptr, 0, 0};

PyObject* price_tree_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
    return guarded([&] {
        // Any argument at all is an error; the matcher words it.
        PyObject* slots[1];
        if (const Py_ssize_t nargs = PyTuple_GET_SIZE(args); nargs > 0)
            match_call_arguments(new_signature, &PyTuple_GET_ITEM(args, 0), nargs, nullptr, slots);
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        if (kwargs && PyDict_Next(kwargs, &pos, &key, &value)) {
            Ref kwnames = constructed(PyTuple_Pack(1, key));
            match_call_arguments(new_signature, &value, 0, kwnames.get(), slots);
        }
        Ref self = checked(type->tp_alloc(type, 0));  // zeroed: the borrow flag starts free
        new (&reinterpret_cast<PriceTreeObject*>(self.get())->state) PriceTreeState();
        return self;
    });
}

void price_tree_dealloc(PyObject* self) {
    reinterpret_cast<PriceTreeObject*>(self)->state.~PriceTreeState();
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);  // instances of a heap type hold a reference to it
}

// ---------------------------------------------------------------- build_tree

constexpr Param build_tree_params[] = {{.name = "times"}, {.name = "prices"}, {.name = "volumes"}};
constexpr Signature build_tree_signature{"build_tree", "PriceTree", build_tree_params, 3, 3};

PyObject* build_tree_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) noexcept {
    return guarded([&] {
        ExclusiveBorrow borrow(self);  // before the arguments are even matched
        PyObject* slots[3];
        match_call_arguments(build_tree_signature, args, nargs, kwnames, slots);
        Args a(build_tree_signature, self, slots);
        const ArrayArg<std::int64_t> times = a.i64_array(0);
        const ArrayArg<double> prices = a.f64_array(1);
        const ArrayArg<double> volumes = a.f64_array(2);
        borrow.state().build(times.view(), prices.view(), volumes.view());
        return make_none();
    });
}

// ---------------------------------------------------------------- properties

template <class F>
PyObject* read_shared(PyObject* self, F&& read) noexcept {
    return guarded([&] {
        SharedBorrow borrow(self);
        return read(borrow.state(), borrow.state().counters());
    });
}

// name, result from the tree `t` and its counters `c`
#define QUELVAR_PRICE_TREE_PROPERTIES(X)                                                \
    X(min_depth, make_int(c.min_depth))                                                 \
    X(max_depth, make_int(c.max_depth))                                                 \
    X(avg_depth, make_float(ratio(c.total_depth, c.total_nodes)))                       \
    X(total_nodes, make_int(c.total_nodes))                                             \
    X(leaf_nodes, make_int(c.leaf_nodes))                                               \
    X(internal_nodes, make_int(c.internal_nodes))                                       \
    X(leaf_internal_ratio, make_float(ratio(c.leaf_nodes, c.internal_nodes)))           \
    X(degree_one_nodes, make_int(c.degree_one_nodes))                                   \
    X(degree_two_nodes, make_int(c.degree_two_nodes))                                   \
    X(degree_ratio, make_float(ratio(c.degree_one_nodes, c.degree_two_nodes)))          \
    X(avg_balance_factor, make_float(ratio(c.total_balance_factor, c.total_nodes)))     \
    X(max_balance_factor, make_int(c.max_balance_factor))                               \
    X(skewness, make_float(t.skewness()))                                               \
    X(avg_path_length, make_float(ratio(c.total_path_length, c.total_nodes)))           \
    X(max_path_length, make_int(c.max_path_length))                                    \
    X(avg_subtree_nodes, make_float(ratio(c.total_subtree_nodes, c.total_nodes)))       \
    X(max_subtree_nodes, make_int(c.max_subtree_nodes))                                 \
    X(min_width, make_int(t.level_widths().min))                                        \
    X(max_width, make_int(t.level_widths().max))                                        \
    X(avg_width, make_float(t.level_widths().avg))                                      \
    X(completeness, make_float(t.completeness()))                                       \
    X(density, make_float(t.density()))                                                 \
    X(critical_nodes, make_int(t.critical_nodes()))                                     \
    X(asl, make_float(t.average_search_length()))                                       \
    X(wpl, make_float(t.weighted_path_length()))                                        \
    X(diameter, make_int(t.diameter()))                                                 \
    X(total_volume, make_float(c.total_volume))                                         \
    X(avg_volume_per_node,                                                              \
      make_float(c.total_nodes > 0 ? c.total_volume / static_cast<double>(c.total_nodes) \
                                   : 0.0))                                              \
    X(price_range, make_tuple({make_float(c.min_price), make_float(c.max_price)}))      \
    X(time_range, make_tuple({make_int(c.earliest_time), make_int(c.latest_time)}))

#define QUELVAR_DEFINE_GETTER(NAME, RESULT)                                          \
    PyObject* get_##NAME(PyObject* self, void*) noexcept {                           \
        return read_shared(self, []([[maybe_unused]] const PriceTreeState& t,        \
                                    [[maybe_unused]] const TreeCounters& c) -> Ref { \
            return RESULT;                                                           \
        });                                                                          \
    }
QUELVAR_PRICE_TREE_PROPERTIES(QUELVAR_DEFINE_GETTER)
#undef QUELVAR_DEFINE_GETTER

#define QUELVAR_GETSET_ENTRY(NAME, RESULT) {#NAME, get_##NAME, nullptr, "", nullptr},
PyGetSetDef price_tree_getset[] = {QUELVAR_PRICE_TREE_PROPERTIES(QUELVAR_GETSET_ENTRY){}};
#undef QUELVAR_GETSET_ENTRY

// ---------------------------------------------------------------- the type

PyMethodDef price_tree_methods[] = {
    {"build_tree", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(&build_tree_entry)),
     METH_FASTCALL | METH_KEYWORDS,
     "build_tree($self, times, prices, volumes)\n--\n\n"
     "由逐笔成交构建价格树, 并重新计算全部结构统计量.\n\n"
     "参数:\n  times: int64 数组, 成交时间\n  prices: float64 数组, 成交价格\n"
     "  volumes: float64 数组, 成交量 (概率按整个数组的总和计算)\n\n"
     "prices 与 volumes 不得短于 times; times 为空时树保持不变.\n"
     "返回: None.\n"
     "示例: tree.build_tree(np.array([1, 2, 3]), np.array([10.0, 11.0, 10.0]), "
     "np.array([1.0, 2.0, 3.0]))"},
    {}};

PyType_Slot price_tree_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(&price_tree_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&price_tree_dealloc)},
    {Py_tp_methods, price_tree_methods},
    {Py_tp_getset, price_tree_getset},
    {0, nullptr}};

// Neither a base type nor GC-tracked; no docstring, no __dict__, no weak references.
PyType_Spec price_tree_spec{"builtins.PriceTree", sizeof(PriceTreeObject), 0, Py_TPFLAGS_DEFAULT,
                            price_tree_slots};

PyObject* price_tree_type_object() {
    if (!price_tree_type) {
        PyObject* type = PyType_FromSpec(&price_tree_spec);
        if (!type) return nullptr;
        price_tree_type = reinterpret_cast<PyTypeObject*>(type);
    }
    return Py_NewRef(reinterpret_cast<PyObject*>(price_tree_type));
}

const ClassRegistration price_tree_registration{"PriceTree", &price_tree_type_object};

}  // namespace

}  // namespace quelvar::tree
