"""Checks that every request the monitor made to the fake API server (its
access log, admin requests excluded) is allowed by the roles of the DaemonSet
manifest, and lists the verbs the run used.
  rbac-check.py ACCESS_LOG MANIFEST"""
import sys

import yaml


def verb_of(method, path, query):
    """(api group, resource, verb, namespaced) of one request."""
    segs = path.strip("/").split("/")
    if segs[0] == "api":
        group, rest = "", segs[2:]
    else:
        group, rest = segs[1], segs[3:]
    ns = None
    if rest[:1] == ["namespaces"] and len(rest) >= 3:
        ns, rest = rest[1], rest[2:]
    resource = rest[0]
    named = len(rest) >= 2
    if len(rest) >= 3:
        resource += "/" + rest[2]
    watch = "watch=true" in query.split("&")
    verb = {"GET": ("watch" if watch else "get" if named else "list"), "PUT": "update", "PATCH": "patch",
            "POST": "create", "DELETE": "delete"}[method]
    return group, resource, verb, ns


def allowed(rules, group, resource, verb):
    return any(group in r["apiGroups"] and resource in r["resources"] and verb in r["verbs"] for r in rules)


def main():
    log, manifest = sys.argv[1], sys.argv[2]
    docs = [d for d in yaml.safe_load_all(open(manifest)) if d]
    cluster = [r for d in docs if d["kind"] == "ClusterRole" for r in d["rules"]]
    ns_roles = {d["metadata"]["namespace"]: d["rules"] for d in docs if d["kind"] == "Role"}
    used, denied = set(), []
    for line in open(log):
        parts = line.rstrip("\n").split(" ", 2)
        method, path, query = parts[0], parts[1], parts[2] if len(parts) > 2 else ""
        if "qvlab-admin=1" in query.split("&"):
            continue
        group, resource, verb, ns = verb_of(method, path, query)
        used.add((group or "core", resource, verb))
        rules = cluster + (ns_roles.get(ns, []) if ns else [])
        if not allowed(rules, group, resource, verb):
            denied.append(f"{method} {path} ({verb} {resource} in {ns or 'the cluster'})")
    for g, r, v in sorted(used):
        print(f"used: {v} {r} ({g})")
    for d in denied:
        print(f"DENIED: {d}")
    return 1 if denied or not used else 0


if __name__ == "__main__":
    sys.exit(main())
