#!/usr/bin/env python3
"""Per-function instructions per pair: callgrind --dump-instr=yes of a run
with `steps` steps minus a run with none, each instruction of libhmem
charged to the innermost source function that is not a trivial accessor
(addr2line -i)."""
import collections, re, subprocess, sys, os, tempfile

TRIVIAL = re.compile(r'^(std::|hmem::store::ProblemLog::empty|__|operator|hmem::arena::(load|store|probe|wordOf|setWord|tagOf|setTag|freeNext|setFreeNext|freePrev|setFreePrev|at|headOf|freeSize|liveSize|sizeOf|footprint32|guardKey|tagFor|ownerIn|log2Floor|absorbedBits|stampNow|interiorFrom|interiorTo|interiorBytes)\b|hmem::store::(loadMaster|storeMaster|loadSize|storeSize|loadZone|storeZone|flagsOf|loadFlags|state|isHeapZone)\b|hmem::debug::(modes|on)\b|hmem::faults::shouldFail\b|hmem::platform::native::(viewOf|roomIn|footprintOf|fitFor)\b|hmem::platform::(liveCounts|heap\w+|global\w+)\b|Zel::\(anonymous namespace\)::wordIn)')

def run(bin_, args, out):
    subprocess.run(['valgrind', '--tool=callgrind', '--dump-instr=yes', '--dump-line=no',
                    '--callgrind-out-file=' + out, bin_] + args,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)

def parse(path):
    names = {'ob': {}, 'fn': {}}
    cost = collections.Counter()   # (object, address) -> Ir
    fncost = collections.Counter()  # (object, fn) -> Ir, for objects without line tables
    ob = fn = None
    skip = False
    last = 0
    def name(kind, rest):
        m = re.match(r'\((\d+)\)(?: (.*))?', rest)
        if not m:
            return rest
        if m.group(2) is not None:
            names[kind][m.group(1)] = m.group(2)
        return names[kind].get(m.group(1), '?')
    for line in open(path):
        line = line.rstrip('\n')
        if not line:
            continue
        c = line[0]
        if line.startswith('ob='):
            ob = name('ob', line[3:]); continue
        if line.startswith('fn='):
            fn = name('fn', line[3:]); continue
        if line.startswith('cob='):
            name('ob', line[4:]); continue
        if line.startswith('cfn='):
            name('fn', line[4:]); continue
        if line.startswith('calls='):
            skip = True; continue
        if c.isdigit() or c in '+-*':
            parts = line.split()
            p = parts[0]
            if p.startswith('0x'): addr = int(p, 16)
            elif p[0] == '+': addr = last + int(p[1:], 16 if p[1:].startswith('0x') else 10)
            elif p[0] == '-': addr = last - int(p[1:], 16 if p[1:].startswith('0x') else 10)
            elif p == '*': addr = last
            else: addr = int(p)
            last = addr
            ir = int(parts[1]) if len(parts) > 1 else 0
            if skip:
                skip = False; continue
            cost[(ob, addr)] += ir
            fncost[(ob, fn)] += ir
            continue
    return cost, fncost

def attribute(lib, addrs):
    if not addrs:
        return {}
    p = subprocess.run(['addr2line', '-a', '-f', '-i', '-C', '-e', lib],
                       input='\n'.join(hex(a) for a in addrs), capture_output=True, text=True)
    out = {}
    cur = None; frames = []
    lines = p.stdout.split('\n')
    i = 0
    def finish():
        if cur is None: return
        pick = None
        for f in frames:
            if not TRIVIAL.match(f):
                pick = f; break
        out[cur] = pick or (frames[0] if frames else '?')
    while i < len(lines):
        l = lines[i]
        if l.startswith('0x') and re.fullmatch(r'0x[0-9a-f]+', l):
            finish(); cur = int(l, 16); frames = []; i += 1; continue
        if l:
            f = l.replace('(anonymous namespace)::', '')
            f = re.sub(r'\(.*$', '', f).strip()
            if re.search(r'(^|[\s<])std::', f): f = 'std::' + f  # trivial
            elif ' ' in f and '<' not in f: f = f.split()[-1]  # drop a return type
            frames.append(f)  # function; next line is file:line
            i += 2; continue
        i += 1
    finish()
    return out

def main():
    bin_, steps = sys.argv[1], int(sys.argv[2])
    args = sys.argv[3:]  # kind side live
    lib = None
    with tempfile.TemporaryDirectory() as d:
        a, b = os.path.join(d, 'a'), os.path.join(d, 'b')
        run(bin_, args + [str(steps)], a)
        run(bin_, args + ['0'], b)
        ca, fa = parse(a); cb, fb = parse(b)
    total = collections.Counter()
    diff = collections.Counter(ca); diff.subtract(cb)
    fdiff = collections.Counter(fa); fdiff.subtract(fb)
    libs = {ob for (ob, _) in diff if ob and 'libhmem' in ob}
    groups = collections.Counter()
    for lib in libs:
        addrs = [ad for (ob, ad), v in diff.items() if ob == lib and v]
        names = attribute(lib, addrs)
        for ad in addrs:
            groups[names.get(ad, '?')] += diff[(lib, ad)]
    for (ob, fn), v in fdiff.items():
        if ob and 'libhmem' in ob: continue
        if not v: continue
        tag = os.path.basename(ob or '?')
        if tag.startswith('libc') and 'memset' in (fn or ''):
            groups['libc: memset (the zero-fill)'] += v
        elif 'count_pairs' in tag or tag.startswith('libm') or tag.startswith('libstdc'):
            groups['harness: the churn sequence and its loop'] += v
        else:
            groups[tag + ': ' + (fn or '?')] += v
    whole = sum(groups.values())
    print('%-70s %8s' % ('function (inlined callees folded in where trivial)', 'per pair'))
    for k, v in sorted(groups.items(), key=lambda kv: -kv[1]):
        if abs(v) / steps < 1.0: continue
        print('%-70s %8.1f' % (k[:70], v / steps))
    rest = sum(v for v in groups.values() if abs(v) / steps < 1.0)
    print('%-70s %8.1f' % ('(each below 1)', rest / steps))
    print('%-70s %8.1f' % ('total', whole / steps))

main()
