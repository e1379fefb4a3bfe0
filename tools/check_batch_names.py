#!/usr/bin/env python3
"""Finds helpers that would meet when source files compile together in one batch.

The library's sources compile several to a unit, so the anonymous namespaces of
files that share an enclosing namespace become one. Two helpers of one name then
either fail to compile (same signature) or, worse, silently become one overload
set, where a call in one file may pick the other file's function. This lists
every name that two files declare at the top of an anonymous namespace within
the same namespace; aliases and using-declarations that name the same thing in
both are left out, as the compiler takes them as one.

Usage: check_batch_names.py FILE...   (exit 1 and one line per clash)
"""
import collections
import re
import sys

KEYWORDS = {
    "return", "if", "for", "while", "switch", "operator", "co_return", "co_await", "static_assert",
    "using", "namespace", "const", "constexpr", "inline", "static", "auto", "void", "bool", "int",
    "template", "typename", "class", "struct", "enum", "union", "noexcept", "override",
}

PATTERNS = (
    ("alias", re.compile(r"^\s*using\s+namespace\s+(?:[\w:]+::)?(\w+)\s*;()")),
    ("alias", re.compile(r"^\s*using\s+(\w+)\s*=\s*([^;]*);")),
    ("alias", re.compile(r"^\s*namespace\s+(\w+)\s*=\s*([^;]*);")),
    ("alias", re.compile(r"^\s*using\s+(?:[\w:]+::)?(\w+)\s*;()")),
    ("type", re.compile(r"^\s*(?:template\s*<[^>]*>\s*)?(?:struct|class|enum class|enum|union)\s+(\w+)")),
    ("variable", re.compile(r"^[^=(;{]*?\b(\w+)\s*(?:=|\{|;|\[)")),
    ("function", re.compile(r"^[\w:<>,\s\*&]*?\b(\w+)\s*\(")),
)


def strip(text):
    text = re.sub(r"//[^\n]*", "", text)
    text = re.sub(r"/\*.*?\*/", "", text, flags=re.S)
    text = re.sub(r'R"(\w*)\((.*?)\)\1"', '""', text, flags=re.S)
    text = re.sub(r'"(\\.|[^"\\\n])*"', '""', text)
    return re.sub(r"'(\\.|[^'\\\n])*'", "''", text)


def declarations(path):
    """(enclosing namespace, name, kind, what an alias names) at the top of anonymous namespaces."""
    opened = []  # (namespace name, '' when anonymous; brace depth inside it)
    depth = 0
    for line in strip(open(path, encoding="utf-8").read()).split("\n"):
        opening = re.match(r"\s*namespace\s*([\w:]*)\s*\{", line)
        if opened and opened[-1][0] == "" and depth == opened[-1][1] and not opening:
            for kind, pattern in PATTERNS:
                found = pattern.match(line)
                if found and found.group(1) not in KEYWORDS:
                    outer = "::".join(name for name, _ in opened[:-1] if name)
                    target = found.group(2).strip() if kind == "alias" else None
                    yield outer, found.group(1), kind, target
                    break
        if opening:
            opened.append((opening.group(1), depth + 1))
        for ch in line:
            if ch == "{":
                depth += 1
            elif ch == "}":
                depth -= 1
                while opened and depth < opened[-1][1]:
                    opened.pop()


def main(paths):
    seen = collections.defaultdict(dict)  # (namespace, name) -> {file: (kind, target)}
    for path in paths:
        for outer, name, kind, target in declarations(path):
            seen[(outer, name)].setdefault(path, (kind, target))
    clashes = 0
    for (outer, name), files in sorted(seen.items()):
        if len(files) < 2:
            continue
        kinds = set(files.values())
        if len(kinds) == 1 and next(iter(kinds))[0] == "alias":
            continue  # the same alias in each file
        clashes += 1
        print(f"{outer}::{name}: {' '.join(sorted(files))}")
    return 1 if clashes else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
