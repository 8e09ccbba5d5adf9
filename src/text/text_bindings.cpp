/*
 * Exposes four Python text functions. Two of them turn sentences into word-count vectors:
 * text::vectorize_sentences returns sparse per-sentence counts, and vector_lists expands these
 * into dense Python int lists over the shared vocabulary. The other two compare the distinct word
 * sets of two texts and return Jaccard similarity or the size of the symmetric difference.
 */
#include <algorithm>
#include <array>
#include <utility>

#include "frame.hpp"
#include "text/word_counts.hpp"
#include "text/word_sets.hpp"

using namespace quelvar;

namespace {

// One list of int per sentence, each as long as the vocabulary. Most entries are 0: every
// list starts as references to one zero and gets its counts written in.
std::vector<Ref> vector_lists(const text::WordVectors& v) {
    const Ref zero = make_int(0);
    // Every list has the full vocabulary length, including for a sentence that has no words.
    const auto size = static_cast<Py_ssize_t>(v.vocabulary_size);
    std::vector<Ref> lists;
    lists.reserve(v.ends.size());
    std::size_t k = 0;
    for (const std::size_t end : v.ends) {
        // PyList_New leaves every slot empty. All slots are filled by the fill_n below before the
        // list is used.
        Ref list = constructed(PyList_New(size));
        // Untracked until all are built: the collections the call's allocations trigger
        // then skip lists that hold nothing but ints.
        PyObject_GC_UnTrack(list.get());
        PyObject** items = reinterpret_cast<PyListObject*>(list.get())->ob_item;
        // The zero's references are added in one step rather than one by one.
        std::fill_n(items, size, zero.get());
        // The refcount of `zero` is raised by `size` because that is the number of slots that now
        // point at it.
        Py_SET_REFCNT(zero.get(), Py_REFCNT(zero.get()) + size);
        // `k` is not reset between sentences. The `ends` values are cumulative, so each sentence
        // resumes where the previous one stopped.
        for (; k < end; ++k) {
            PyObject* count = make_uint(v.counts[k]).release();
            // The swap puts the new count into the slot and takes back one reference to `zero`,
            // which is then released. This keeps the refcount of `zero` equal to the number of
            // slots that still hold it. For example, with a vocabulary of 3 and the sentence "a a
            // b", the refcount rises by 3 and then falls by 2, leaving one slot at 0.
            std::swap(items[v.positions[k]], count);
            Py_DECREF(count);
        }
        lists.push_back(std::move(list));
    }
    // Tracking resumes only after every list has been completely filled.
    for (const Ref& list : lists) PyObject_GC_Track(list.get());
    return lists;
}

}  // namespace

QUELVAR_FUNCTION(vectorize_sentences,
                 "vectorize_sentences(sentence1, sentence2)\n--\n\n"
                 "把两个句子变成同一词表上的词频向量.\n\n"
                 "每个句子先按 Unicode 完整映射转为小写 (含希腊字母词尾 sigma 规则), 删去所有 \".\", "
                 "再按 Unicode 空白字符切分成词; 其他标点留在词里.\n\n"
                 "参数:\n  sentence1: 第一个句子 (str)\n  sentence2: 第二个句子 (str)\n\n"
                 "返回: (向量1, 向量2), 两个等长的 int 列表; 第 i 项是词表第 i 个词在该句中的出现次数. "
                 "词表是两句所有词的并集, 其顺序每次调用可能不同, 但同一次调用的两个向量顺序一致.\n"
                 "示例: vectorize_sentences(\"The cat.\", \"the CAT\") -> ([1, 1], [1, 1])",
                 2, {.name = "sentence1"}, {.name = "sentence2"}) {
    const std::array<std::string_view, 2> sentences{args.str_arg(0), args.str_arg(1)};
    std::vector<Ref> lists = vector_lists(text::vectorize_sentences(sentences));
    // Exactly two sentences were given, so lists[0] and lists[1] are the only entries.
    return make_tuple({std::move(lists[0]), std::move(lists[1])});
}

QUELVAR_FUNCTION(vectorize_sentences_list,
                 "vectorize_sentences_list(sentences)\n--\n\n"
                 "把一组句子变成同一词表上的词频向量.\n\n"
                 "分词规则与 vectorize_sentences 相同; 词表是所有句子的词的并集.\n\n"
                 "参数:\n  sentences: str 组成的序列 (list, tuple, numpy 字符串数组等; 不能是 str 本身)\n\n"
                 "返回: 每个句子一个 int 列表, 顺序与输入相同, 长度都等于词表大小; "
                 "词表顺序每次调用可能不同, 但同一次调用的所有向量顺序一致.\n"
                 "示例: vectorize_sentences_list([\"a a b\", \"b\"]) -> [[2, 1], [0, 1]] (词表顺序 a, b 时)",
                 1, {.name = "sentences"}) {
    // `texts` owns the strings. The views in `sentences` point into it, so it must stay alive
    // until vectorize_sentences has returned.
    const std::vector<std::string> texts = args.text_seq_arg(0);
    const std::vector<std::string_view> sentences(texts.begin(), texts.end());
    std::vector<Ref> lists = vector_lists(text::vectorize_sentences(sentences));
    // The converter returns each list unchanged. The outer list takes them in input order.
    return make_list(lists, [](const Ref& list) { return list; });
}

QUELVAR_FUNCTION(jaccard_similarity,
                 "jaccard_similarity(str1, str2)\n--\n\n"
                 "两个文本的词集合的 Jaccard 相似度: 交集大小除以并集大小.\n\n"
                 "文本先按 Unicode 完整映射转为小写, 只保留字母 (Alphabetic), 数字 (Nd, Nl, No) "
                 "和空白字符, 再按空白切分; 重复的词只算一次.\n\n"
                 "参数:\n  str1: 第一个文本 (str)\n  str2: 第二个文本 (str)\n\n"
                 "返回: 0.0 到 1.0 的 float; 两个文本都没有词时为 0.0.\n"
                 "示例: jaccard_similarity(\"the cat sat\", \"the cat ran\") -> 0.5",
                 2, {.name = "str1"}, {.name = "str2"}) {
    const std::string_view a = args.str_arg(0);
    const std::string_view b = args.str_arg(1);
    // For "the cat sat" and "the cat ran", the union has 4 words and the intersection has 2, which
    // gives 2 / 4 = 0.5.
    return make_float(text::jaccard_similarity(a, b));
}

QUELVAR_FUNCTION(min_word_edit_distance,
                 "min_word_edit_distance(str1, str2)\n--\n\n"
                 "只属于其中一个文本的词的个数 (两个词集合的对称差大小).\n\n"
                 "文本的规范化与分词同 jaccard_similarity; 重复的词只算一次.\n\n"
                 "参数:\n  str1: 第一个文本 (str)\n  str2: 第二个文本 (str)\n\n"
                 "返回: 不小于 0 的 int.\n"
                 "示例: min_word_edit_distance(\"the cat sat\", \"the cat ran\") -> 2",
                 2, {.name = "str1"}, {.name = "str2"}) {
    const std::string_view a = args.str_arg(0);
    const std::string_view b = args.str_arg(1);
    // For the same pair of texts, the union minus the intersection is 4 - 2 = 2. The value cannot
    // be negative because the intersection is never larger than the union.
    return make_uint(text::min_word_edit_distance(a, b));
}
