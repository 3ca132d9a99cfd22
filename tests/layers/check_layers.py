#!/usr/bin/env python3
"""Checks the one-way module graph of src/.

Every module may include and link only modules below it in ORDER. A module's link line
(ternvik_<module> names in its CMakeLists.txt) must name exactly the modules its files include.
Exit 0 when the tree keeps both rules; else 1 with one line per fault.

    check_layers.py [SRC]        check SRC (default: the src/ folder of this checkout)
    check_layers.py --self-test  plant an upward include in a copy and expect the check to fail
"""
import pathlib
import re
import shutil
import sys
import tempfile

# Bottom to top.
ORDER = ["logging", "httpserver", "platform", "keylib", "velsig", "registry", "signing", "ui",
         "keygen", "localca", "api", "app"]
INCLUDE = re.compile(r'^\s*#\s*include\s+"([a-z]+)/', re.M)
LINKED = re.compile(r"\bternvik_([a-z]+)\b")


def module_files(folder):
    return [p for p in folder.rglob("*") if p.suffix in (".cpp", ".h") and p.is_file()]


def check(src):
    faults = []
    rank = {m: i for i, m in enumerate(ORDER)}
    for folder in sorted(p for p in src.iterdir() if p.is_dir()):
        module = folder.name
        if module not in rank:
            faults.append(f"{folder}: a folder of src/ that is no module of the graph")
            continue
        included = set()
        for path in module_files(folder):
            for target in INCLUDE.findall(path.read_text(encoding="utf-8", errors="replace")):
                if target == module or target not in rank:
                    continue
                included.add(target)
                if rank[target] > rank[module]:
                    faults.append(f"{path.relative_to(src)}: {module} includes {target}, which is above it")
        cmake = folder / "CMakeLists.txt"
        text = cmake.read_text() if cmake.exists() else ""
        text = "\n".join(line.split("#", 1)[0] for line in text.splitlines())
        linked = {m for m in LINKED.findall(text) if m in rank and m != module}
        for extra in sorted(linked - included):
            faults.append(f"{cmake.relative_to(src)}: links ternvik_{extra} but includes none of its headers")
        for missing in sorted(included - linked):
            faults.append(f"{cmake.relative_to(src)}: includes {missing} but does not link ternvik_{missing}")
    return faults


def self_test(src):
    with tempfile.TemporaryDirectory() as tmp:
        copy = pathlib.Path(tmp) / "src"
        shutil.copytree(src, copy)
        if check(copy):
            print("self-test: the unchanged tree already fails")
            return 1
        planted = copy / "logging" / "Planted.cpp"
        planted.write_text('#include "app/Startup.h"\n')
        faults = check(copy)
        if not any("logging includes app" in f for f in faults):
            print("self-test: an include of app from logging went unnoticed")
            return 1
    print("self-test: an upward include is refused")
    return 0


def main(argv):
    default = pathlib.Path(__file__).resolve().parents[2] / "src"
    if argv[1:2] == ["--self-test"]:
        return self_test(default)
    src = pathlib.Path(argv[1]) if len(argv) > 1 else default
    faults = check(src)
    for fault in faults:
        print(fault)
    if not faults:
        print(f"module graph: one way over {len(ORDER)} modules")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
