#!/usr/bin/env python3
"""Writes a large, realistic plugin-cfg.xml, and beside it what reading it must give.

    bench/gen_large_config.py OUT [--clusters 300] [--vhost-groups 300]
        [--uri-groups 300] [--routes 3000] [--seed 1] ...

Beside OUT it writes:
  OUT.summary  the exact standard output of `tolvaro-plugin check OUT`
  OUT.counts   "name value" lines: server_groups, servers, transports, routes...
  OUT.probes   tab-separated requests and the route they must take:
               host, port, uri, server group ("-" when no route matches),
               position of the route in the file (0 when none)

Every transport points at a loopback address, so the file reads on any
machine. The same arguments always give the same files (seeded generator).

The probes are built so that their answer follows from the construction:
  - each virtual host group other than default_host names hosts of its own
    (siteNNN.example.test), default_host holds *:80, *:443 and *:9080;
  - each URI group's patterns (but a shared "*.jsp") begin with /appNNN/
    (or /staticNNN/), unique to the group;
  - so a request for siteV with a URI under /appU/ matches only the routes of
    (V, U) and of (default_host, U), and the former score higher; of several
    routes with the same pair the one written last wins.
"""

import argparse
import math
import os
import random
import sys

DEFAULT_HOST = "default_host"
LOG_FILE = "/var/log/tolvaro/plugin-large.log"


def parse_args(argv):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("out", help="the plugin-cfg.xml to write")
    p.add_argument("--clusters", type=int, default=300)
    p.add_argument("--min-servers", type=int, default=2)
    p.add_argument("--max-servers", type=int, default=6)
    p.add_argument("--vhost-groups", type=int, default=300,
                   help="virtual host groups, default_host included")
    p.add_argument("--uri-groups", type=int, default=300)
    p.add_argument("--min-uris", type=int, default=10)
    p.add_argument("--max-uris", type=int, default=20)
    p.add_argument("--routes", type=int, default=3000,
                   help="routes in all, overrides included")
    p.add_argument("--overrides", type=int, default=5,
                   help="routes that repeat an earlier route's groups with another cluster")
    p.add_argument("--localhost-share", type=float, default=0.1,
                   help="share of transports naming 'localhost' instead of 127.0.0.1")
    p.add_argument("--probes", type=int, default=16)
    p.add_argument("--seed", type=int, default=1)
    a = p.parse_args(argv)
    if a.clusters < 1 or a.uri_groups < 1 or a.vhost_groups < 2:
        p.error("need a cluster, a URI group and two virtual host groups")
    if not 1 <= a.min_servers <= a.max_servers or not 1 <= a.min_uris <= a.max_uris:
        p.error("bad server or URI range")
    if not 0 <= a.overrides < a.routes:
        p.error("--overrides must be below --routes")
    if a.routes - a.overrides > a.vhost_groups * a.uri_groups:
        p.error("more routes than pairs of virtual host group and URI group")
    return a


def vhost_group_name(v):
    return DEFAULT_HOST if v == 0 else "vhosts_%03d" % v


def site(v):
    return "site%03d.example.test" % v


def build(a):
    rng = random.Random(a.seed)
    model = {}

    # virtual host groups
    vgroups = [[("*", 80), ("*", 443), ("*", 9080)]]
    for v in range(1, a.vhost_groups):
        hosts = [(site(v), 80), ("www." + site(v), 443)]
        if rng.random() < 0.4:
            hosts.append(("*." + site(v), 8080))
        if rng.random() < 0.3:
            hosts.append(("site%03d-alias.example.test" % v, None))  # port 80 by default
        if rng.random() < 0.2:
            hosts.append(("10.%d.%d.%d" % (v // 65536 % 256, v // 256 % 256, v % 256), 80))
        vgroups.append(hosts)
    model["vgroups"] = vgroups

    # server clusters
    clusters = []
    port = 20000
    for c in range(a.clusters):
        name = "cluster_%03d" % c
        n = rng.randint(a.min_servers, a.max_servers)
        servers = []
        for s in range(n):
            transports = []
            for _ in range(2 if rng.random() < 0.2 else 1):
                host = "localhost" if rng.random() < a.localhost_share else "127.0.0.1"
                transports.append((host, port, rng.choice([None, None, 10, 60])))
                port = port + 1 if port < 65535 else 20000
            servers.append({
                "name": "%s_member%d" % (name, s + 1),
                "clone": "%08x" % rng.getrandbits(32),
                "weight": rng.choice([0, 1, 1, 2, 2, 5, 10, 10, 20, 20, 30]),
                "connect": rng.choice([0, 5, 10]),
                "io": rng.choice([900, 900, 300, 60, -60]),
                "max": rng.choice([-1, -1, 0, 100]),
                "transports": transports,
            })
        # a few clusters name primary and backup members
        primaries = backups = None
        if rng.random() < 0.25 and n > 1:
            half = (n + 1) // 2
            primaries = [sv["name"] for sv in servers[:half]]
            backups = [sv["name"] for sv in servers[half:]]
        clusters.append({
            "name": name,
            "lb": rng.choice(["Round Robin", "Round Robin", "Random"]),
            "retry": rng.choice([60, 60, 30, 120]),
            "servers": servers,
            "primaries": primaries,
            "backups": backups,
        })
    model["clusters"] = clusters

    # URI groups: every pattern but "*.jsp" is unique to its group
    ugroups = []
    for u in range(a.uri_groups):
        app = "/app%03d" % u
        count = rng.randint(a.min_uris, a.max_uris)
        uris = [(app + "/*", "JSESSIONID" if rng.random() < 0.7 else "APP%03dSESSION" % u)]
        names = {uris[0][0]}
        candidates = [lambda k: "%s/page%d.do" % (app, k),
                      lambda k: "%s/svc%d/*" % (app, k),
                      lambda k: "%s/api/v%d/*" % (app, k),
                      lambda k: "%s/reports/*.pdf" % app,
                      lambda k: app + "/*.jsp",
                      lambda k: "/static%03d/*" % u,
                      lambda k: "*.jsp"]
        tries = 0
        while len(uris) < count and tries < 1000:
            tries += 1
            name = rng.choice(candidates)(rng.randint(1, 40))
            if name in names:
                continue
            names.add(name)
            uris.append((name, None))
        ugroups.append(uris)
    model["ugroups"] = ugroups

    # routes: unique pairs, a few on default_host; then the overrides
    routes = []
    seen = set()
    home = [rng.randrange(a.clusters) for _ in range(a.uri_groups)]
    while len(routes) < a.routes - a.overrides:
        v = 0 if rng.random() < 0.05 else rng.randrange(1, a.vhost_groups)
        u = rng.randrange(a.uri_groups)
        if (v, u) in seen:
            continue
        seen.add((v, u))
        c = home[u] if rng.random() < 0.8 else rng.randrange(a.clusters)
        routes.append((v, u, c))
    for _ in range(a.overrides):
        v, u, c = routes[rng.randrange(len(routes))]
        routes.append((v, u, (c + 1 + rng.randrange(max(1, a.clusters - 1))) % a.clusters))
    model["routes"] = routes
    return model


def attrs(pairs):
    return " ".join('%s="%s"' % (k, v) for k, v in pairs if v is not None)


def write_config(out, model):
    w = out.write
    w('<?xml version="1.0" encoding="ISO-8859-1"?>\n')
    w("<!-- Generated by bench/gen_large_config.py -->\n")
    w('<Config ASDisableNagle="false" AcceptAllContent="True" AppServerPortPreference="HostHeader"\n'
      '        IISDisableNagle="false" IISPluginPriority="High" IgnoreDNSFailures="false"\n'
      '        RefreshInterval="60" ResponseChunkSize="64" VHostMatchingCompat="false"\n'
      '        TrustedProxyEnable="true" FailoverToNext="false" MarkBusyDown="false">\n')
    w('   <Log LogLevel="Error" Name="%s"/>\n' % LOG_FILE)
    w('   <Property Name="ESIEnable" Value="false"/>\n')
    for v, hosts in enumerate(model["vgroups"]):
        w('   <VirtualHostGroup Name="%s">\n' % vhost_group_name(v))
        for host, port in hosts:
            w('      <VirtualHost Name="%s%s"/>\n' % (host, "" if port is None else ":%d" % port))
        w("   </VirtualHostGroup>\n")
    for c in model["clusters"]:
        w("   <ServerCluster %s>\n" % attrs([
            ("CloneSeparatorChange", "false"), ("GetDWLMTable", "false"),
            ("IgnoreAffinityRequests", "true"), ("LoadBalance", c["lb"]), ("Name", c["name"]),
            ("PostBufferSize", "64"), ("PostSizeLimit", "-1"), ("RemoveSpecialHeaders", "true"),
            ("RetryInterval", c["retry"]), ("ServerIOTimeoutRetry", "-1")]))
        for s in c["servers"]:
            w("      <Server %s>\n" % attrs([
                ("CloneID", s["clone"]), ("ConnectTimeout", s["connect"]),
                ("ExtendedHandshake", "false"), ("LoadBalanceWeight", s["weight"]),
                ("MaxConnections", s["max"]), ("Name", s["name"]),
                ("ServerIOTimeout", s["io"]), ("WaitForContinue", "false")]))
            for host, port, ttl in s["transports"]:
                w("         <Transport %s/>\n" % attrs([
                    ("Hostname", host), ("Port", port), ("Protocol", "http"),
                    ("ConnectionTTL", ttl)]))
            w("      </Server>\n")
        for tag, names in (("PrimaryServers", c["primaries"]), ("BackupServers", c["backups"])):
            if names is None:
                continue
            w("      <%s>\n" % tag)
            for n in names:
                w('         <Server Name="%s"/>\n' % n)
            w("      </%s>\n" % tag)
        w("   </ServerCluster>\n")
    for u, uris in enumerate(model["ugroups"]):
        w('   <UriGroup Name="uris_%03d">\n' % u)
        for name, cookie in uris:
            w("      <Uri %s/>\n" % attrs([
                ("AffinityCookie", cookie),
                ("AffinityURLIdentifier", "jsessionid" if cookie else None), ("Name", name)]))
        w("   </UriGroup>\n")
    for v, u, c in model["routes"]:
        w('   <Route ServerCluster="%s" UriGroup="uris_%03d" VirtualHostGroup="%s"/>\n'
          % (model["clusters"][c]["name"], u, vhost_group_name(v)))
    w("   <TrustedProxyGroup>\n")
    for proxy in ("127.0.0.1", "10.0.0.1", "10.0.0.2"):
        w('      <TrustedProxy Name="%s"/>\n' % proxy)
    w("   </TrustedProxyGroup>\n")
    w('   <RequestMetrics armEnabled="false" loggingEnabled="true" rmEnabled="false" traceLevel="HOPS">\n'
      '      <filters enable="false" type="URI">\n'
      '         <filterValues enable="false" value="/servlet/snoop"/>\n'
      "      </filters>\n"
      "   </RequestMetrics>\n")
    w("</Config>\n")


def reduced_weights(servers):
    """The weights after the reading: divided by the divisor common to the
    non-zero ones, where there are two or more (3 and 0 stay 3 and 0)."""
    weights = [s["weight"] for s in servers]
    non_zero = [x for x in weights if x != 0]
    if len(non_zero) < 2:
        return weights
    g = 0
    for x in non_zero:
        g = math.gcd(g, x)
    return [x // g for x in weights]


def write_summary(out, model):
    for c in model["clusters"]:
        out.write("server group: %s\n" % c["name"])
        for s, weight in zip(c["servers"], reduced_weights(c["servers"])):
            out.write("  server: %s, weight %d\n" % (s["name"], weight))
            for host, port, _ in s["transports"]:
                out.write("    transport: http %s:%d\n" % (host, port))
    for i, (v, u, c) in enumerate(model["routes"]):
        out.write("route %d: virtual host group %s, uri group uris_%03d, server group %s\n"
                  % (i + 1, vhost_group_name(v), u, model["clusters"][c]["name"]))
    out.write("log: %s, level Error\n" % LOG_FILE)


def counts(model):
    servers = [s for c in model["clusters"] for s in c["servers"]]
    return [
        ("server_groups", len(model["clusters"])),
        ("servers", len(servers)),
        ("transports", sum(len(s["transports"]) for s in servers)),
        ("vhost_groups", len(model["vgroups"])),
        ("vhosts", sum(len(h) for h in model["vgroups"])),
        ("uri_groups", len(model["ugroups"])),
        ("uris", sum(len(u) for u in model["ugroups"])),
        ("routes", len(model["routes"])),
    ]


def make_probes(a, model):
    """Requests whose route follows from the construction (see the module's text)."""
    rng = random.Random(a.seed + 1)
    routes = model["routes"]
    last = {}  # (v, u) -> position of the last route with that pair
    for i, (v, u, _) in enumerate(routes):
        last[(v, u)] = i + 1

    def answer(position):
        if position == 0:
            return ("-", 0)
        return (model["clusters"][routes[position - 1][2]]["name"], position)

    def exact_uri(u, k):
        pages = [n for n, _ in model["ugroups"][u] if n.endswith(".do")]
        return pages[k % len(pages)] if pages else "/app%03d/home/index.html" % u

    specific = [i for i, (v, _, _) in enumerate(routes) if v != 0]
    default = [i for i, (v, _, _) in enumerate(routes) if v == 0]
    overridden = list(range(len(routes) - a.overrides, len(routes)))
    probes = []
    kinds = ["exact", "www", "bare", "params", "case", "default", "override", "jsp",
             "unrouted", "port"]
    for n in range(a.probes):
        kind = kinds[n % len(kinds)]
        pool = {"default": default, "override": overridden}.get(kind, specific)
        if not pool:
            pool = specific
        v, u, _ = routes[rng.choice(pool)]
        host, port = site(v), 80
        uri = "/app%03d/home/index.html" % u
        position = last[(v, u)]
        if kind == "exact":
            uri = exact_uri(u, n)
        elif kind == "www":
            host, port = "www." + site(v), 443
        elif kind == "bare":
            uri = "/app%03d" % u  # the exact twin of /appNNN/*
        elif kind == "params":
            uri = exact_uri(u, n) + ";jsessionid=0000abcd:%08x" % rng.getrandbits(32)
        elif kind == "case":
            host = site(v).upper()
        elif kind == "default":
            host = "unknown%d.example.test" % n
            port = rng.choice([80, 443, 9080])
            position = last.get((0, u), 0)
        elif kind == "jsp":
            # only "*.jsp" matches: of the host's routes whose group has it the
            # last wins, and without one, the last such route of default_host
            uri = "/shared/view%d.jsp" % n
            position = 0
            for group in (0, v):
                with_jsp = [i + 1 for i, (rv, ru, _) in enumerate(routes)
                            if rv == group and ("*.jsp", None) in model["ugroups"][ru]]
                position = with_jsp[-1] if with_jsp else position
        elif kind == "unrouted":
            uri = "/nowhere/%d" % n
            position = 0
        elif kind == "port":
            port = 7000  # no virtual host listens there
            position = 0
        probes.append((host, port, uri) + answer(position))
    return probes


def main(argv):
    a = parse_args(argv)
    model = build(a)
    with open(a.out, "w", encoding="ascii") as f:
        write_config(f, model)
    with open(a.out + ".summary", "w", encoding="ascii") as f:
        write_summary(f, model)
    numbers = counts(model)
    with open(a.out + ".counts", "w", encoding="ascii") as f:
        for name, value in numbers:
            f.write("%s %d\n" % (name, value))
    with open(a.out + ".probes", "w", encoding="ascii") as f:
        for probe in make_probes(a, model):
            f.write("%s\t%d\t%s\t%s\t%d\n" % probe)
    print("%s: %d bytes, %s" % (a.out, os.path.getsize(a.out),
                                ", ".join("%s %d" % kv for kv in numbers)))


if __name__ == "__main__":
    main(sys.argv[1:])
