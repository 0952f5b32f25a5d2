"""Goals of the Python benchmarks, printed as the C++ ones print theirs (bench/goals.h): one line per goal,
which `./dev bench` gathers into the table it prints at the end."""

import math

_RELATIONS = {">=": lambda a, b: a >= b, "<=": lambda a, b: a <= b, "<": lambda a, b: a < b}


def goal(what, figure, relation, bound, detail=""):
    """Prints `figure relation bound` for `what` with `detail` (the figures behind it); returns whether met."""
    met = math.isfinite(figure) and _RELATIONS[relation](figure, bound)
    print(f"goal {'met' if met else 'MISSED':<6} | {what} | {figure:.3g} {relation} {bound:.3g} | {detail}",
          flush=True)
    return met


def si(value, unit):
    """A number with an SI prefix and a unit ("21.6 M/s", "3.2 ms")."""
    for scale, prefix in ((1e9, "G"), (1e6, "M"), (1e3, "k"), (1, ""), (1e-3, "m"), (1e-6, "u"), (1e-9, "n")):
        if abs(value) >= scale or scale == 1e-9:
            return f"{value / scale:.3g} {prefix}{unit}"
    return str(value)

