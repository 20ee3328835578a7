# Sourced by gdb once the inferior stops at exit_group: reads every readable
# writable mapping of the process (data, bss, heap, stack, anonymous maps) and
# looks for the byte strings listed in the JSON file named by QSCAN_NEEDLES
# ({"what": ["hex", ...]}). Each hit is printed as one line:
#   HIT <what> <address> <mapping> <symbol>
# and the scan ends with "SCANNED <bytes>".
import json
import os

import gdb

needles = {what: [bytes.fromhex(x) for x in hexes]
           for what, hexes in json.load(open(os.environ["QSCAN_NEEDLES"])).items()}
inferior = gdb.selected_inferior()
scanned = 0
reported = set()
with open("/proc/%d/maps" % inferior.pid) as maps:
    regions = [line.split(None, 5) for line in maps]
for fields in regions:
    start, end = (int(x, 16) for x in fields[0].split("-"))
    perms = fields[1]
    name = fields[5].strip() if len(fields) > 5 else "[anonymous]"
    if "r" not in perms or "w" not in perms or name in ("[vvar]", "[vsyscall]"):
        continue
    try:
        memory = inferior.read_memory(start, end - start).tobytes()
    except gdb.MemoryError:
        continue
    scanned += len(memory)
    for what, patterns in needles.items():
        for pattern in patterns:
            at = memory.find(pattern)
            while at >= 0:
                address = start + at
                # One line per copy: overlapping windows of one copy report once.
                key = (what, address // 64)
                if key not in reported:
                    reported.add(key)
                    symbol = gdb.execute("info symbol 0x%x" % address, to_string=True).strip()
                    print("HIT %s 0x%x %s %s" % (what, address, name, symbol))
                at = memory.find(pattern, at + 1)
print("SCANNED %d" % scanned)
