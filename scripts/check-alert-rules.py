#!/usr/bin/env python3
"""Checks an example Prometheus rules file of the server:
    python3 scripts/check-alert-rules.py RULES.yml METRICS_SOURCE
The file must be YAML with groups of rules, each rule with an alert name, an
expression, a severity label and a summary; every qdts_ metric an expression
names must be one the server writes (found in METRICS_SOURCE)."""
import re
import sys

import yaml


def main():
    rules_path, source_path = sys.argv[1], sys.argv[2]
    with open(rules_path, encoding="utf-8") as f:
        document = yaml.safe_load(f)
    with open(source_path, encoding="utf-8") as f:
        source = f.read()
    written = set(re.findall(r'"(qdts_[a-z_]+)"', source))
    problems = []
    rules = [r for g in document["groups"] for r in g["rules"]]
    if not rules:
        problems.append("no rules")
    for rule in rules:
        name = rule.get("alert", "?")
        for key in ("alert", "expr", "labels", "annotations"):
            if key not in rule:
                problems.append(f"{name}: no {key}")
        if "severity" not in rule.get("labels", {}):
            problems.append(f"{name}: no severity label")
        if "summary" not in rule.get("annotations", {}):
            problems.append(f"{name}: no summary")
        for metric in re.findall(r"\bqdts_[a-z_]+", str(rule.get("expr", ""))):
            if metric not in written:
                problems.append(f"{name}: the server writes no metric {metric}")
    for p in problems:
        print(p, file=sys.stderr)
    print(f"{len(rules)} rules checked")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
