// The PriceTree class as Python sees it: type object, constructor, build_tree, the
// read-only properties and the reading methods, each call holding a borrow of the object.
#include <cstring>
#include <new>

#include "frame.hpp"
#include "tree/price_tree.hpp"
#include "tree/tree_reports.hpp"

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

QUELVAR_METHOD("PriceTree", ExclusiveBorrow, build_tree,
               "build_tree($self, times, prices, volumes)\n--\n\n"
               "由逐笔成交构建价格树, 并重新计算全部结构统计量.\n\n"
               "参数:\n  times: int64 数组, 成交时间\n  prices: float64 数组, 成交价格\n"
               "  volumes: float64 数组, 成交量 (概率按整个数组的总和计算)\n\n"
               "prices 与 volumes 不得短于 times; times 为空时树保持不变.\n"
               "返回: None.\n"
               "示例: tree.build_tree(np.array([1, 2, 3]), np.array([10.0, 11.0, 10.0]), "
               "np.array([1.0, 2.0, 3.0]))",
               3, {.name = "times"}, {.name = "prices"}, {.name = "volumes"}) {
    // The exclusive borrow is taken before the arguments are even matched.
    const ArrayArg<std::int64_t> times = args.i64_array(0);
    const ArrayArg<double> prices = args.f64_array(1);
    const ArrayArg<double> volumes = args.f64_array(2);
    guard.state().build(times.view(), prices.view(), volumes.view());
    return make_none();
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
    X(avg_volume_per_node, make_float(avg_volume_per_node(c)))                          \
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

// ---------------------------------------------------------------- reading methods

// The texts here are ASCII: copied straight in, without decoding them as UTF-8.
Ref ascii_str(std::string_view text) {
    Ref str = constructed(PyUnicode_New(static_cast<Py_ssize_t>(text.size()), 127));
    std::memcpy(PyUnicode_DATA(str.get()), text.data(), text.size());
    return str;
}

// A tuple of two str can be in no reference cycle, so the collector need not track it.
Ref str_pair(Ref first, Ref second) {
    Ref tuple = constructed(PyTuple_New(2));
    PyTuple_SET_ITEM(tuple.get(), 0, first.release());
    PyTuple_SET_ITEM(tuple.get(), 1, second.release());
    PyObject_GC_UnTrack(tuple.get());
    return tuple;
}

QUELVAR_NOARGS_METHOD(SharedBorrow, get_tree_structure, "get_tree_structure($self)\n--\n\n") {
    const PriceTreeState& tree = guard.state();
    if (!tree.has_root()) return make_str("Empty tree");
    // Written in place into a str of the measured size: a long chain's text is huge, and
    // when it cannot be allocated the call raises MemoryError before any work is done.
    const std::size_t size = structure_text_size(tree);
    Ref text = checked(PyUnicode_New(static_cast<Py_ssize_t>(size), 127));
    write_structure_text(tree, static_cast<char*>(PyUnicode_DATA(text.get())), size);
    return text;
}

// The ids of a deep tree take memory with the square of its depth (a chain of a million
// nodes needs 500 GB). Made string by string, they would exhaust the system's memory
// before any allocation failed; asking for their total once first raises MemoryError instead.
void claim_once(const TreeCounters& c) {
    constexpr std::uint64_t per_node = 256;  // the strings' and tuples' own sizes, roughly
    const auto depths = static_cast<std::uint64_t>(c.total_depth);
    const auto nodes = static_cast<std::uint64_t>(c.total_nodes);
    std::uint64_t bytes = 0;
    if (__builtin_mul_overflow(nodes, per_node, &bytes) ||
        __builtin_add_overflow(bytes, depths, &bytes) || bytes > PY_SSIZE_T_MAX)
        throw std::bad_alloc();
    void* block = PyMem_RawMalloc(static_cast<std::size_t>(bytes));
    if (!block) throw std::bad_alloc();
    PyMem_RawFree(block);
}

QUELVAR_NOARGS_METHOD(SharedBorrow, get_visualization_data,
                      "get_visualization_data($self)\n--\n\n") {
    const PriceTreeState& tree = guard.state();
    claim_once(tree.counters());
    const auto n = static_cast<Py_ssize_t>(tree.nodes().size());
    Ref nodes = constructed(PyList_New(n));
    Ref edges = constructed(PyList_New(n > 0 ? n - 1 : 0));
    // Out of the collector's sight while they hold empty slots: allocations below may run
    // a collection, and its finalizers could otherwise find the half-filled lists.
    PyObject_GC_UnTrack(nodes.get());
    PyObject_GC_UnTrack(edges.get());
    std::vector<PyObject*> path;  // ids of the current node and its ancestors, held by `nodes`
    Py_ssize_t at = 0;
    for_each_labelled_node(tree, [&](std::uint32_t depth, std::string_view id,
                                     std::string_view label) {
        Ref id_text = ascii_str(id);
        path.resize(depth);
        path.push_back(id_text.get());
        PyList_SET_ITEM(nodes.get(), at, str_pair(std::move(id_text), ascii_str(label)).release());
        if (depth > 0)  // the edge into the node at `at` sits at `at` - 1
            PyList_SET_ITEM(
                edges.get(), at - 1,
                str_pair(Ref::borrow(path[depth - 1]), Ref::borrow(path[depth])).release());
        ++at;
    });
    PyObject_GC_Track(nodes.get());
    PyObject_GC_Track(edges.get());
    return make_tuple({std::move(nodes), std::move(edges)});
}

QUELVAR_NOARGS_METHOD(SharedBorrow, get_tree_statistics, "get_tree_statistics($self)\n--\n\n") {
    return make_str_pair_list(statistics_report(guard.state()));
}

QUELVAR_NOARGS_METHOD(SharedBorrow, get_all_features, "get_all_features($self)\n--\n\n") {
    Ref groups = constructed(PyDict_New());
    for (const FeatureGroup& group : all_features(guard.state())) {
        Ref key = make_str(group.name);
        Ref features = make_str_float_dict(group.features);
        if (PyDict_SetItem(groups.get(), key.get(), features.get()) < 0)
            fault("Failed to set_item on dict: " + shown_pending_error());
    }
    return groups;
}

// ---------------------------------------------------------------- the type

PyMethodDef price_tree_methods[] = {build_tree_method, get_tree_structure_method,
                                    get_visualization_data_method, get_tree_statistics_method,
                                    get_all_features_method, {}};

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
