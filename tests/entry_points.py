"""One valid call of every entry point, on small shared inputs: the table that the leak, fuzz
and thread tests run over. A new function joins it when it lands."""
import numpy as np

import quelvar

N = 64
_rng = np.random.default_rng(11)
TIMES = np.cumsum(_rng.integers(0, 3, N)).astype(np.float64) * 2e7  # ns, with repeats
TIMES_I64 = TIMES.astype(np.int64)
PRICES = np.round(100 + np.cumsum(_rng.choice([-0.01, 0.0, 0.01], N)), 2)
VOLUMES = _rng.choice([1.0, 2.0, 5.0, 100.0], N)
FLAGS = _rng.choice([66, 83], N).astype(np.int64)
ORDERS = _rng.integers(0, 10, N).astype(np.int64)
SERIES = list(_rng.normal(0, 1, N))
MATRIX = _rng.normal(0, 1, (4, 4))
COLUMNS = _rng.normal(0, 1, (N, 3))
COLUMNS[::7, 1] = np.nan


def build_tree(times, prices, volumes):
    tree = quelvar.PriceTree()
    tree.build_tree(times, prices, volumes)
    return tree.total_nodes, tree.wpl, tree.price_range


def tree_reports(times, prices, volumes):
    """build_tree, then every reading method of the built tree."""
    tree = quelvar.PriceTree()
    tree.build_tree(times, prices, volumes)
    return (tree.get_tree_structure(), tree.get_visualization_data(), tree.get_tree_statistics(),
            tree.get_all_features())


# name -> (function, positional arguments, keyword arguments)
ENTRY_POINTS = {
    "sum_as_string": (quelvar.sum_as_string, (3, 4), {}),
    "dtw_distance": (quelvar.dtw_distance, (SERIES, SERIES[::-1]), {"radius": 5}),
    "trend": (quelvar.trend, (SERIES,), {}),
    "trend_fast": (quelvar.trend_fast, (PRICES[::-1],), {}),
    "transfer_entropy": (quelvar.transfer_entropy, (SERIES, SERIES[::-1], 1, 4), {}),
    "min_range_loop": (quelvar.min_range_loop, (SERIES,), {}),
    "max_range_loop": (quelvar.max_range_loop, (SERIES,), {"allow_equal": False}),
    "rolling_volatility": (quelvar.rolling_volatility, (PRICES, 10, 2), {}),
    "rolling_cv": (quelvar.rolling_cv, (PRICES[::-1], 10, 1), {"min_periods": 3}),
    "rolling_qcv": (quelvar.rolling_qcv, (PRICES, 9, 3), {"min_periods": None}),
    "identify_segments": (quelvar.identify_segments, (PRICES,), {}),
    "find_max_range_product": (quelvar.find_max_range_product, (VOLUMES,), {}),
    "find_local_peaks_within_window": (quelvar.find_local_peaks_within_window,
                                       (TIMES, PRICES, 0.1), {}),
    "rolling_window_stat": (quelvar.rolling_window_stat,
                            (TIMES / 1e9, list(PRICES), 0.1, "median", False), {}),
    "PriceTree.build_tree": (build_tree, (TIMES_I64, PRICES, VOLUMES), {}),
    "PriceTree reports": (tree_reports, (TIMES_I64 // 10**9, PRICES, VOLUMES), {}),
    "compute_max_eigenvalue": (quelvar.compute_max_eigenvalue, (MATRIX,), {}),
    "dataframe_corrwith": (quelvar.dataframe_corrwith, (COLUMNS, COLUMNS[:, ::-1]), {"drop_na": True}),
    "ols": (quelvar.ols, (COLUMNS[:, ::2], VOLUMES), {}),
    "ols_predict": (quelvar.ols_predict, (COLUMNS[:, ::2], VOLUMES, MATRIX[:, :2]), {}),
    "ols_residuals": (quelvar.ols_residuals, (COLUMNS, PRICES), {}),
    "find_follow_volume_sum_same_price": (quelvar.find_follow_volume_sum_same_price,
                                          (TIMES, PRICES, VOLUMES), {"time_window": 0.1}),
    "find_follow_volume_sum_same_price_and_flag": (
        quelvar.find_follow_volume_sum_same_price_and_flag, (TIMES, PRICES, VOLUMES, FLAGS), {}),
    "mark_follow_groups": (quelvar.mark_follow_groups, (TIMES, PRICES, VOLUMES), {}),
    "mark_follow_groups_with_flag": (quelvar.mark_follow_groups_with_flag,
                                     (TIMES, PRICES, VOLUMES, FLAGS), {}),
    "find_half_energy_time": (quelvar.find_half_energy_time, (TIMES, PRICES, 0.2), {}),
    "find_half_extreme_time": (quelvar.find_half_extreme_time, (TIMES, PRICES, 0.2),
                               {"direction": "pos"}),
    "calculate_large_order_nearby_small_order_time_gap": (
        quelvar.calculate_large_order_nearby_small_order_time_gap,
        (VOLUMES, TIMES, 0.9, 0.5, 3), {"flags": FLAGS, "flag_filter": "same"}),
    "calculate_shannon_entropy_change": (quelvar.calculate_shannon_entropy_change,
                                         (TIMES, ORDERS, VOLUMES, PRICES, 0.1), {}),
    "calculate_shannon_entropy_change_at_low": (quelvar.calculate_shannon_entropy_change_at_low,
                                                (TIMES, ORDERS, VOLUMES, PRICES, 0.1), {"bottom_k": 3}),
    "calculate_base_entropy": (quelvar.calculate_base_entropy, (TIMES, ORDERS, VOLUMES, 10), {}),
    "calculate_window_entropy": (quelvar.calculate_window_entropy,
                                 (TIMES, ORDERS, VOLUMES, 10, 0.1), {}),
    "vectorize_sentences": (quelvar.vectorize_sentences,
                            ("The cat sat. The dog ran", "ΟΔΟΣ ΣΑΣ the cat"), {}),
    "vectorize_sentences_list": (quelvar.vectorize_sentences_list,
                                 (["a b a", "École 3.14 ½", "", "b c"],), {}),
    "jaccard_similarity": (quelvar.jaccard_similarity, ("Hello, world e-mail", "hello WORLD"), {}),
    "min_word_edit_distance": (quelvar.min_word_edit_distance, ("a a b c", "b c d"), {}),
    "brachistochrone_curve": (quelvar.brachistochrone_curve,
                              (0.0, 0.0, 2.0, -1.0, np.linspace(-0.5, 2.5, N)), {"timeout_seconds": 10.0}),
}

# Sums over hash tables whose keys are drawn per thread: the last bits may differ by thread.
HASH_ORDER_DEPENDENT = {
    "calculate_shannon_entropy_change", "calculate_shannon_entropy_change_at_low",
    "calculate_base_entropy", "calculate_window_entropy", "transfer_entropy",
}

# Vectors over a vocabulary in hash order: the same columns, in an order that may differ by thread.
VOCABULARY_ORDER_DEPENDENT = {"vectorize_sentences", "vectorize_sentences_list"}
