#!/usr/bin/python3
# Peer run for kg_leiden_bench: reads the exported graph (vertex count, resolution, initial
# membership, edges with weights), runs the graph library's Python binding with the same CPM
# objective, resolution, randomness, iterations and initial membership under each seed, and
# prints one JSON object: the wall time of each community_leiden call and each weighted modularity.
import json
import random
import sys
import time

import igraph


def main(path, seeds):
    with open(path) as exported:
        data = json.load(exported)
    graph = igraph.Graph(n=data["vertices"], edges=[tuple(edge) for edge in data["edges"]], directed=False)
    weights = data["weights"]
    runs = []
    for seed in seeds:
        random.seed(seed)
        started = time.perf_counter()
        clustering = graph.community_leiden(objective_function="CPM", weights=weights,
                                            resolution_parameter=data["resolution"], beta=0.01,
                                            initial_membership=list(data["seed"]), n_iterations=2)
        seconds = time.perf_counter() - started
        runs.append({"seconds": seconds, "modularity": graph.modularity(clustering.membership, weights=weights),
                     "communities": len(clustering)})
    print(json.dumps({"version": igraph.__version__, "runs": runs}))


if __name__ == "__main__":
    main(sys.argv[1], [int(seed) for seed in sys.argv[2:]] or [1, 2, 3, 4, 5])
