"""dataframe_corrwith against pandas and a vectorised NumPy masked version, on all cores and
on one; ols and ols_residuals against numpy.linalg.lstsq on the design matrix and
statsmodels OLS, with the extra peak memory of one ols call measured in a fresh process."""
import json
import os
import pathlib
import subprocess
import sys

import numpy as np

import quelvar
from harness import interleaved_times

FAMILY = "matrices"
HERE = pathlib.Path(__file__).resolve().parent


def corrwith_pair(rows, cols, seed=7):
    rng = np.random.default_rng(seed)
    x = rng.standard_normal((rows, cols))
    y = 0.3 * x + rng.standard_normal((rows, cols))
    x[rng.random(x.shape) < 0.01] = np.nan
    y[rng.random(y.shape) < 0.01] = np.nan
    return x, y


def numpy_corrwith(x, y):
    """Masked two-pass correlation, every column at once."""
    keep = ~(np.isnan(x) | np.isnan(y))
    k = keep.sum(axis=0)
    xz = np.where(keep, x, 0.0)
    yz = np.where(keep, y, 0.0)
    dx = np.where(keep, xz - xz.sum(axis=0) / k, 0.0)
    dy = np.where(keep, yz - yz.sum(axis=0) / k, 0.0)
    sxy = np.einsum("ij,ij->j", dx, dy)
    sxx = np.einsum("ij,ij->j", dx, dx)
    syy = np.einsum("ij,ij->j", dy, dy)
    return sxy / (np.sqrt(syy) * np.sqrt(sxx))


CORRWITH_CASES = [(100_000, 100), (1_000_000, 20)]


def corrwith_times(rows, cols, with_pandas):
    x, y = corrwith_pair(rows, cols)
    ours = quelvar.dataframe_corrwith(x, y)
    assert np.allclose(ours, numpy_corrwith(x, y), rtol=1e-10, atol=1e-12)
    fns = {"quelvar": lambda: quelvar.dataframe_corrwith(x, y),
           "numpy": lambda: numpy_corrwith(x, y)}
    if with_pandas:
        import pandas as pd
        d1, d2 = pd.DataFrame(x), pd.DataFrame(y)
        assert np.allclose(ours, d1.corrwith(d2).to_numpy(), rtol=1e-10, atol=1e-12)
        fns["pandas"] = lambda: pd.DataFrame(x).corrwith(pd.DataFrame(y))
    return interleaved_times(fns, repeat=5)


def one_thread_corrwith():
    """The corrwith cases timed in a fresh process whose default pool has one worker."""
    env = dict(os.environ, QUELVAR_NUM_THREADS="1")
    out = subprocess.run([sys.executable, str(HERE / "bench_matrices.py"), "--one-thread"], env=env,
                         check=True, capture_output=True, text=True)
    return json.loads(out.stdout)


def peak_extra_mib_of_ols(rows, cols):
    """Extra resident memory at the peak of one ols call, in a fresh process, in MiB."""
    script = f"""
import numpy as np, quelvar
rng = np.random.default_rng(1)
x = rng.standard_normal(({rows}, {cols})); y = rng.standard_normal({rows})
quelvar.ols(x[:10], y[:10])
def status(key):
    for line in open("/proc/self/status"):
        if line.startswith(key):
            return int(line.split()[1]) / 1024
open("/proc/self/clear_refs", "w").write("5")
before = status("VmRSS:")
quelvar.ols(x, y)
print(status("VmHWM:") - before)
"""
    try:
        out = subprocess.run([sys.executable, "-c", script], check=True, capture_output=True, text=True)
    except (subprocess.CalledProcessError, OSError):
        return None
    return float(out.stdout)


def ols_data(rows, cols, nan_rows=0.0, seed=3):
    rng = np.random.default_rng(seed)
    x = rng.standard_normal((rows, cols))
    y = x @ rng.standard_normal(cols) + 2.0 + rng.standard_normal(rows)
    if nan_rows:
        x[rng.random(rows) < nan_rows / 2, 0] = np.nan
        y[rng.random(rows) < nan_rows / 2] = np.nan
    return x, y


def lstsq_ols(x, y):
    design = np.column_stack([np.ones(len(y)), x])
    beta = np.linalg.lstsq(design, y, rcond=None)[0]
    resid = y - design @ beta
    r2 = 1.0 - resid @ resid / ((y - y.mean()) @ (y - y.mean()))
    return np.r_[beta, r2]


def lstsq_residuals(x, y):
    keep = ~np.isnan(x).any(axis=1) & ~np.isnan(y)
    design = np.column_stack([np.ones(int(keep.sum())), x[keep]])
    beta = np.linalg.lstsq(design, y[keep], rcond=None)[0]
    out = np.full(len(y), np.nan)
    out[keep] = y[keep] - design @ beta
    return out


def run_ols(report):
    import statsmodels.api as sm

    for rows, cols in ((1_000_000, 10), (10_000, 100)):
        x, y = ols_data(rows, cols)
        ours = quelvar.ols(x, y)
        assert np.allclose(ours, lstsq_ols(x, y), rtol=1e-9, atol=1e-9)

        def statsmodels_ols():
            fit = sm.OLS(y, sm.add_constant(x)).fit()
            return np.r_[fit.params, fit.rsquared]

        assert np.allclose(ours, statsmodels_ols(), rtol=1e-9, atol=1e-9)
        t = interleaved_times({"quelvar": lambda: quelvar.ols(x, y), "lstsq": lambda: lstsq_ols(x, y),
                               "statsmodels": statsmodels_ols}, repeat=5)
        extra = peak_extra_mib_of_ols(rows, cols)
        label = f"ols {rows:.0e}x{cols}"
        if extra is not None:
            label += f" +{extra:.0f}MiB (x {x.nbytes / 2**20:.0f}MiB)"
        report.add(FAMILY, label, t["quelvar"], "numpy.linalg.lstsq + R2", t["lstsq"])
        report.add(FAMILY, label, t["quelvar"], "statsmodels OLS", t["statsmodels"])

    x, y = ols_data(1_000_000, 10, nan_rows=0.01)
    ours = quelvar.ols_residuals(x, y)
    assert np.allclose(ours, lstsq_residuals(x, y), rtol=1e-9, atol=1e-9, equal_nan=True)

    def statsmodels_residuals():
        fit = sm.OLS(y, sm.add_constant(x), missing="drop").fit()
        out = np.full(len(y), np.nan)
        out[~np.isnan(x).any(axis=1) & ~np.isnan(y)] = fit.resid
        return out

    assert np.allclose(ours, statsmodels_residuals(), rtol=1e-9, atol=1e-9, equal_nan=True)
    t = interleaved_times({"quelvar": lambda: quelvar.ols_residuals(x, y),
                           "lstsq": lambda: lstsq_residuals(x, y),
                           "statsmodels": statsmodels_residuals}, repeat=5)
    report.add(FAMILY, "ols_residuals 1e6x10 1% NaN", t["quelvar"], "numpy lstsq on kept rows", t["lstsq"])
    report.add(FAMILY, "ols_residuals 1e6x10 1% NaN", t["quelvar"], "statsmodels OLS drop", t["statsmodels"])


def run(report):
    single = one_thread_corrwith()
    for rows, cols in CORRWITH_CASES:
        t = corrwith_times(rows, cols, with_pandas=True)
        one = single[f"{rows}x{cols}"]
        label = f"corrwith {rows:.0e}x{cols} 1% NaN"
        report.add(FAMILY, label, t["quelvar"], "pandas corrwith", t["pandas"])
        report.add(FAMILY, label, t["quelvar"], "numpy masked", t["numpy"])
        report.add(FAMILY, label + " 1 thread", one["quelvar"], "numpy masked", one["numpy"])
        report.add(FAMILY, label + " scaling", t["quelvar"], "quelvar on 1 thread", one["quelvar"])
    run_ols(report)


if __name__ == "__main__" and sys.argv[1:] == ["--one-thread"]:
    print(json.dumps({f"{r}x{c}": corrwith_times(r, c, with_pandas=False) for r, c in CORRWITH_CASES}))
