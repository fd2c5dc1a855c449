"""Independent solvers of the benchmark programs: plain Python, no Datalog, each by the textbook algorithm of its
analysis rather than by the rules. Each takes the generated relations (name -> list of tuples) and returns the
expected output counts (and checksums) by output relation."""
from collections import defaultdict, deque


def andersen(relations):
    """Worklist solver with difference propagation: pts(y) flows along subset edges, and load/store constraints
    add edges as the points-to sets of their pointers grow."""
    pts = defaultdict(set)
    delta = defaultdict(set)
    succ = defaultdict(set)  # z -> {y}: pts(z) is a subset of pts(y)
    loads = defaultdict(list)  # x -> [y] for y = *x
    stores = defaultdict(list)  # y -> [x] for *y = x
    for y, z in relations["assign"]:
        succ[z].add(y)
    for y, x in relations["load"]:
        loads[x].append(y)
    for y, x in relations["store"]:
        stores[y].append(x)
    work = deque()
    queued = set()

    def add(v, items):
        new = items - pts[v]
        if new:
            pts[v] |= new
            delta[v] |= new
            if v not in queued:
                queued.add(v)
                work.append(v)

    for y, x in relations["address_of"]:
        add(y, {x})
    while work:
        v = work.popleft()
        queued.discard(v)
        d = delta.pop(v, set())
        for z in d:
            for y in loads.get(v, ()):
                if y not in succ[z]:
                    succ[z].add(y)
                    add(y, pts[z])
            for x in stores.get(v, ()):
                if z not in succ[x]:
                    succ[x].add(z)
                    add(z, pts[x])
        for s in list(succ.get(v, ())):
            add(s, d)
    return {"points_to": sum(len(s) for s in pts.values())}


def cspa(relations):
    """Semi-naive iteration of the three mutually recursive alias relations over pair sets with indexes."""
    assign = relations["assign"]
    deref_of = defaultdict(set)  # y -> {x}: dereference(y, x)
    for y, x in relations["dereference"]:
        deref_of[y].add(x)
    assign_into = defaultdict(set)  # z -> {x}: assign(x, z)
    for x, z in assign:
        assign_into[z].add(x)

    vf, ma, va = set(), set(), set()
    vf_from, vf_to = defaultdict(set), defaultdict(set)
    ma_from, ma_to = defaultdict(set), defaultdict(set)
    d_vf = {(y, x) for y, x in assign}
    d_vf |= {(x, x) for x, _ in assign} | {(y, y) for _, y in assign}
    d_ma = {(x, x) for x, _ in assign} | {(y, y) for _, y in assign}
    d_va = set()
    while d_vf or d_ma or d_va:
        # The deltas join the full relations (old and new): a pair found twice is one pair.
        vf |= d_vf
        ma |= d_ma
        va |= d_va
        for x, y in d_vf:
            vf_from[x].add(y)
            vf_to[y].add(x)
        for x, y in d_ma:
            ma_from[x].add(y)
            ma_to[y].add(x)
        n_vf, n_ma, n_va = set(), set(), set()
        # valueFlow(x, y) :- assign(x, z), memoryAlias(z, y).
        for z, y in d_ma:
            for x in assign_into.get(z, ()):
                n_vf.add((x, y))
        # valueFlow(x, y) :- valueFlow(x, z), valueFlow(z, y).
        for x, z in d_vf:
            for y in vf_from.get(z, ()):
                n_vf.add((x, y))
        for z, y in d_vf:
            for x in vf_to.get(z, ()):
                n_vf.add((x, y))
        # memoryAlias(x, w) :- dereference(y, x), valueAlias(y, z), dereference(z, w).
        for y, z in d_va:
            ws = deref_of.get(z)
            if ws:
                for x in deref_of.get(y, ()):
                    for w in ws:
                        n_ma.add((x, w))
        # valueAlias(x, y) :- valueFlow(z, x), valueFlow(z, y).
        for z, x in d_vf:
            for y in vf_from[z]:
                n_va.add((x, y))
                n_va.add((y, x))
        # valueAlias(x, y) :- valueFlow(z, x), memoryAlias(z, w), valueFlow(w, y).
        for z, x in d_vf:
            for w in ma_from.get(z, ()):
                for y in vf_from.get(w, ()):
                    n_va.add((x, y))
        for z, w in d_ma:
            for x in vf_from.get(z, ()):
                for y in vf_from.get(w, ()):
                    n_va.add((x, y))
        for w, y in d_vf:
            for z in ma_to.get(w, ()):
                for x in vf_from.get(z, ()):
                    n_va.add((x, y))
        d_vf, d_ma, d_va = n_vf - vf, n_ma - ma, n_va - va
    return {"valueFlow": len(vf), "memoryAlias": len(ma), "valueAlias": len(va)}


def reaching(relations):
    """Classic forward data flow per node with bit sets: IN(m) = union of OUT(n) over edges n -> m,
    OUT(n) = GEN(n) | (IN(n) - KILL(n)), iterated with a worklist to the least fixpoint."""
    defs_of_var = defaultdict(int)  # variable -> bit set of the nodes defining it
    var_of = {}
    for n, v in relations["def"]:
        defs_of_var[v] |= 1 << n
        var_of[n] = v
    succ = defaultdict(list)
    for n, m in relations["edge"]:
        succ[n].append(m)
    nodes = set(var_of) | set(succ) | {m for _, m in relations["edge"]}
    gen = {n: 1 << n for n in var_of}
    kill = {n: defs_of_var[var_of[n]] & ~(1 << n) for n in var_of}
    in_ = defaultdict(int)
    out = {n: gen.get(n, 0) for n in nodes}
    work = deque(sorted(nodes))
    queued = set(nodes)
    while work:
        n = work.popleft()
        queued.discard(n)
        for m in succ.get(n, ()):
            merged = in_[m] | out[n]
            if merged != in_[m]:
                in_[m] = merged
                new_out = gen.get(m, 0) | (merged & ~kill.get(m, 0))
                if new_out != out[m]:
                    out[m] = new_out
                    if m not in queued:
                        queued.add(m)
                        work.append(m)
    return {"in": sum(bin(s).count("1") for s in in_.values()),
            "out": sum(bin(s).count("1") for s in out.values())}


def hops(relations, limit=20):
    """Breadth-first layers: the nodes at the end of a walk of exactly h edges from a source, h = 0..limit."""
    succ = defaultdict(list)
    for x, y in relations["e"]:
        succ[x].append(y)
    layer = {s for (s,) in relations["src"]}
    first_seen = {v: 0 for v in layer}
    r = len(layer)
    for h in range(1, limit + 1):
        layer = {y for x in layer for y in succ.get(x, ())}
        r += len(layer)
        for v in layer:
            first_seen.setdefault(v, h)
    return {"r": r, "d": len(first_seen), "d_sum": sum(first_seen.values())}
