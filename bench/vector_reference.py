#!/usr/bin/python3
# Brute-force reference for vector_bench's answers: reads every stored vector of the same database
# file with numpy, scores float64 cosine similarity with a stable order, and checks that each answer
# has the same ids in the same order (pairs closer than 1e-9 may swap) with similarities within 1e-6.
import json
import sqlite3
import sys

import numpy as np


def load(db_path):
    rows = sqlite3.connect(f"file:{db_path}?mode=ro", uri=True).execute(
        "SELECT content_type, content_id, chunk_index, embedding FROM kg_embeddings ORDER BY rowid").fetchall()
    keys = [(t, i, c) for t, i, c, _ in rows]
    matrix = np.stack([np.frombuffer(e, dtype="<f4").astype(np.float64) for *_, e in rows])
    return keys, matrix


def top_k(keys, matrix, probe, k, keep):
    probe = np.asarray(probe, dtype=np.float32).astype(np.float64)
    norms = np.linalg.norm(matrix, axis=1)
    similarity = matrix @ probe / (norms * np.linalg.norm(probe))
    candidates = [n for n in range(len(keys)) if keep(keys[n]) and norms[n] > 0]
    order = sorted(candidates, key=lambda n: -similarity[n])  # sorted() is stable: ties keep row order
    return [(keys[n], similarity[n]) for n in order[:k]]


def same(expected, got):
    if len(expected) != len(got):
        return False
    for n, ((key, sim), hit) in enumerate(zip(expected, got)):
        if abs(sim - hit[3]) > 1e-6:
            return False
        if tuple(hit[:3]) != key:
            neighbour = expected[n + 1] if n + 1 < len(expected) else expected[n - 1]
            if abs(neighbour[1] - sim) > 1e-9:
                return False
    return True


def main(db_path, answers_path):
    keys, matrix = load(db_path)
    answers = json.load(open(answers_path))
    failures = 0
    for case in answers["cases"]:
        if case["probe"]:
            wanted_type = case["content_type"]
            expected = top_k(keys, matrix, answers["probe"], case["k"],
                             lambda key: wanted_type is None or key[0] == wanted_type)
            name = f"probe k={case['k']} type={wanted_type}"
        else:
            item = tuple(case["item"])
            first = next(n for n, key in enumerate(keys) if key == (*item, 0))
            expected = top_k(keys, matrix, matrix[first], case["k"], lambda key: key[:2] != item)
            name = f"stored {item} k={case['k']}"
        ok = same(expected, case["hits"])
        failures += not ok
        print(f"{name}: {'same' if ok else 'DIFFERENT'}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
