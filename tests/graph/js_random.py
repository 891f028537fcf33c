# Random JSON values for the compact writer's differential test: one value a line, as CPython's
# json.dumps writes it without spaces and with non-ASCII kept. Biased to what goes wrong: NaN,
# the infinities, -0.0, 1e+16 and other exponent edges, control characters, quotes, é and 😀,
# the ends of the 64-bit integers, deep nesting.
#   python3 js_random.py <seed> <count>
import json
import math
import random
import sys

seed, count = int(sys.argv[1]), int(sys.argv[2])
rng = random.Random(seed)
FLOATS = [math.nan, math.inf, -math.inf, -0.0, 0.0, 1e16, 1e15, 9999999999999998.0, 1e-5, 1e-4, 0.1, 1e22,
          5e-324, 1.7976931348623157e308, 2.5, 100.0, 0.30000000000000004]
INTS = [0, -1, 1, 2**63 - 1, -2**63, 2**64 - 1, 2**53 + 1, -2**53 - 1]
CHARS = ['"', '\\', '/', '\b', '\f', '\n', '\r', '\t', '\x00', '\x01', '\x1f', '\x7f', '\u00e9', '\U0001F600',
         '\u2028', 'a', 'Z', ' ', '0']


def text():
    return "".join(rng.choice(CHARS) for _ in range(rng.randint(0, 8)))


def value(depth):
    k = rng.randint(0, 9 if depth < 4 else 6)
    if k == 0:
        return None
    if k == 1:
        return rng.random() < 0.5
    if k == 2:
        return rng.choice(INTS) if rng.random() < 0.5 else rng.randint(-10**6, 10**6)
    if k == 3:
        return rng.choice(FLOATS) if rng.random() < 0.5 else rng.uniform(-1e6, 1e6) * 10 ** rng.randint(-30, 30)
    if k == 4:
        return math.ldexp(rng.random(), rng.randint(-1074, 1023))
    if k in (5, 6):
        return text()
    if k in (7, 8):
        return [value(depth + 1) for _ in range(rng.randint(0, 4))]
    out = {}
    for _ in range(rng.randint(0, 4)):
        out[text()] = value(depth + 1)
    return out


lines = [json.dumps(value(0), ensure_ascii=False, separators=(",", ":")) for _ in range(count)]
sys.stdout.write("\n".join(lines) + "\n")
