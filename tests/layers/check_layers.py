#!/usr/bin/env python3
"""Checks the one-way module graph of src/ and prints its file-level include graph.

Every module may include and link only modules below it in ORDER. A module's link line
(ternvik_<module> names in its CMakeLists.txt) must name exactly the modules its files include.
The files of STRICT modules include each other without a circle: a header and its source count as
one file, so a circle is a chain of includes that leads back to where it started.
Exit 0 when the tree keeps these rules; else 1 with one line per fault.

    check_layers.py [SRC]        check SRC (default: the src/ folder of this checkout)
    check_layers.py --self-test  plant faults in a copy and expect the check to find each
"""
import pathlib
import re
import shutil
import sys
import tempfile

# Bottom to top. A folder named in GROUPS holds modules (one per subfolder) instead of being one.
ORDER = ["logging", "httpserver", "platform/base", "platform/files", "platform/desktop", "platform/stores",
         "platform/tokens", "keylib", "velsig", "registry", "signing", "ui", "keygen", "localca", "api", "app"]
GROUPS = {"platform"}
# Modules whose files must not include each other in a circle.
STRICT = {"api", "signing", "ui"}
# Circles of files known today, each as the set of its files. A circle found in a STRICT module
# that is not listed here fails the check; a listed one that is gone is reported so that it can be
# taken off the list.
KNOWN_CIRCLES = []
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
LINKED = re.compile(r"\bternvik_([a-z_]+)\b")


def module_of(include):
    """The module a src/-relative path such as "platform/stores/CertStore.h" belongs to."""
    parts = include.split("/")
    if len(parts) < 2:
        return None
    if parts[0] in GROUPS:
        return "/".join(parts[:2]) if len(parts) > 2 else parts[0]
    return parts[0]


def linked_module(target):
    for group in GROUPS:
        if target.startswith(group + "_"):
            return group + "/" + target[len(group) + 1:]
    return target


def module_folders(src):
    """(module name, folder) for every module, plus faults for folders that are none."""
    folders, faults = [], []
    for folder in sorted(p for p in src.iterdir() if p.is_dir()):
        if folder.name in GROUPS:
            for stray in sorted(p for p in folder.iterdir() if p.is_file() and p.suffix in (".cpp", ".h")):
                faults.append(f"{stray.relative_to(src)}: a file of {folder.name}/ outside its modules")
            folders += [(f"{folder.name}/{sub.name}", sub) for sub in sorted(folder.iterdir()) if sub.is_dir()]
        else:
            folders.append((folder.name, folder))
    return folders, faults


def source_files(folder):
    return sorted(p for p in folder.rglob("*") if p.suffix in (".cpp", ".h") and p.is_file())


def unit_of(path, src):
    """A header and its source are one node of the file graph: the path without its suffix."""
    return path.relative_to(src).with_suffix("").as_posix()


def include_graph(src, folders):
    """Edges unit -> unit of the includes that name a file of src/."""
    edges = set()
    for _, folder in folders:
        for path in source_files(folder):
            here = unit_of(path, src)
            for include in INCLUDE.findall(path.read_text(encoding="utf-8", errors="replace")):
                target = src / include
                if not target.is_file():
                    target = path.parent / include
                if target.is_file() and target.suffix in (".cpp", ".h"):
                    there = unit_of(target, src)
                    if there != here:
                        edges.add((here, there))
    return edges


def circles(edges):
    """The strongly connected components with more than one node (Tarjan, iterative)."""
    graph = {}
    for a, b in edges:
        graph.setdefault(a, []).append(b)
        graph.setdefault(b, [])
    index, low, on_stack, stack, found = {}, {}, set(), [], []
    counter = 0
    for root in sorted(graph):
        if root in index:
            continue
        work = [(root, iter(sorted(graph[root])))]
        index[root] = low[root] = counter
        counter += 1
        stack.append(root)
        on_stack.add(root)
        while work:
            node, children = work[-1]
            child = next(children, None)
            if child is not None:
                if child not in index:
                    index[child] = low[child] = counter
                    counter += 1
                    stack.append(child)
                    on_stack.add(child)
                    work.append((child, iter(sorted(graph[child]))))
                elif child in on_stack:
                    low[node] = min(low[node], index[child])
                continue
            work.pop()
            if work:
                low[work[-1][0]] = min(low[work[-1][0]], low[node])
            if low[node] == index[node]:
                component = set()
                while True:
                    member = stack.pop()
                    on_stack.discard(member)
                    component.add(member)
                    if member == node:
                        break
                if len(component) > 1:
                    found.append(frozenset(component))
    return found


def check(src, out=None):
    folders, faults = module_folders(src)
    rank = {m: i for i, m in enumerate(ORDER)}
    for module, folder in folders:
        if module not in rank:
            faults.append(f"{folder}: a folder of src/ that is no module of the graph")
            continue
        included = set()
        for path in source_files(folder):
            for include in INCLUDE.findall(path.read_text(encoding="utf-8", errors="replace")):
                target = module_of(include)
                if target in GROUPS:
                    faults.append(f"{path.relative_to(src)}: includes {include}, outside the modules of {target}/")
                if target == module or target not in rank:
                    continue
                included.add(target)
                if rank[target] > rank[module]:
                    faults.append(f"{path.relative_to(src)}: {module} includes {target}, which is above it")
        cmake = folder / "CMakeLists.txt"
        text = cmake.read_text() if cmake.exists() else ""
        text = "\n".join(line.split("#", 1)[0] for line in text.splitlines())
        named = {linked_module(t) for t in LINKED.findall(text)}
        for group in sorted(named & GROUPS):
            faults.append(f"{cmake.relative_to(src)}: links all of ternvik_{group}; link the parts it includes")
        linked = {m for m in named if m in rank and m != module}
        for extra in sorted(linked - included):
            faults.append(f"{cmake.relative_to(src)}: links {target_name(extra)} but includes none of its headers")
        for missing in sorted(included - linked):
            faults.append(f"{cmake.relative_to(src)}: includes {missing} but does not link {target_name(missing)}")

    edges = include_graph(src, [(m, f) for m, f in folders if m in rank])
    found = circles(edges)
    strict = [c for c in found if any(module_of(unit + ".h") in STRICT for unit in c)]
    known = [frozenset(c) for c in KNOWN_CIRCLES]
    for circle in strict:
        if circle not in known:
            faults.append(f"a circle of {len(circle)} files: {' -> '.join(sorted(circle))}")
    if out:
        nodes = {n for e in edges for n in e}
        out("digraph includes {")
        for a, b in sorted(edges):
            out(f'    "{a}" -> "{b}";')
        out("}")
        out(f"file graph: {len(nodes)} files, {len(edges)} includes, {len(found)} circles"
            f" ({len(strict)} in {', '.join(sorted(STRICT))})")
        for circle in found:
            tag = "known" if circle in known else ("refused" if circle in strict else "outside the strict modules")
            out(f"circle ({tag}): {' '.join(sorted(circle))}")
        for circle in known:
            if circle not in found:
                out(f"known circle gone, take it off KNOWN_CIRCLES: {' '.join(sorted(circle))}")
    return faults


def target_name(module):
    return "ternvik_" + module.replace("/", "_")


def self_test(src):
    plants = [
        ("logging/Planted.cpp", '#include "app/Startup.h"\n', "logging includes app"),
        ("platform/files/Planted.cpp", '#include "platform/stores/CertStore.h"\n',
         "platform/files includes platform/stores"),
        ("signing/PlantedA.h", '#include "signing/PlantedB.h"\n', "a circle of 2 files"),
        ("signing/PlantedB.h", '#include "signing/PlantedA.h"\n', "a circle of 2 files"),
    ]
    with tempfile.TemporaryDirectory() as tmp:
        copy = pathlib.Path(tmp) / "src"
        shutil.copytree(src, copy)
        if check(copy):
            print("self-test: the unchanged tree already fails")
            return 1
        for name, text, _ in plants:
            (copy / name).write_text(text)
        faults = check(copy)
        for name, _, expected in plants:
            if not any(expected in f for f in faults):
                print(f"self-test: {name} went unnoticed")
                return 1
    print("self-test: an upward include and a circle of files are refused")
    return 0


def main(argv):
    default = pathlib.Path(__file__).resolve().parents[2] / "src"
    if argv[1:2] == ["--self-test"]:
        return self_test(default)
    src = pathlib.Path(argv[1]) if len(argv) > 1 else default
    faults = check(src, out=print)
    for fault in faults:
        print(fault)
    if not faults:
        print(f"module graph: one way over {len(ORDER)} modules")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
