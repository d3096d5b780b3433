#!/usr/bin/python3
"""Writes a large binary asset shaped like a 3-D model: interleaved float32 vertex attributes of a smooth,
slightly noisy surface followed by uint32 triangle indices. It compresses about as well as a real model."""
import array
import math
import os
import random
import sys

def main(path, megabytes=24):
    random.seed(1953)
    target = megabytes * 1024 * 1024
    vertices = array.array("f")
    side = int(math.sqrt(target * 0.7 / 32))
    for row in range(side):
        for column in range(side):
            u = column / side
            v = row / side
            height = math.sin(u * 17.0) * math.cos(v * 11.0) + random.uniform(-0.01, 0.01)
            vertices.extend((u, v, height, 0.0, 0.0, 1.0, u, v))
    indices = array.array("I")
    while len(vertices) * 4 + len(indices) * 4 < target:
        base = random.randrange(0, side * (side - 1) - 1)
        indices.extend((base, base + 1, base + side))
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as output:
        output.write(b"glTF")
        vertices.tofile(output)
        indices.tofile(output)

if __name__ == "__main__":
    main(sys.argv[1])
