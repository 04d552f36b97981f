#!/usr/bin/env python3
"""Checks the IASIO table of a built driver DLL from its symbols, on the build machine.

  check_iasio_table.py OBJDUMP DLL

- The driver object's table holds the operations in the order hosts call them.
- In the 32-bit DLL the IUnknown methods are __stdcall and the other operations thiscall: the
  callee removes exactly its arguments from the stack (ret N), and `this` is not one of them.
"""
import re
import subprocess
import sys

# Name and the bytes of stack arguments (without `this`) in the order of the published table.
TABLE = [
    ("QueryInterface", None), ("AddRef", None), ("Release", None),
    ("init", 4), ("getDriverName", 4), ("getDriverVersion", 0), ("getErrorMessage", 4),
    ("start", 0), ("stop", 0), ("getChannels", 8), ("getLatencies", 8), ("getBufferSize", 16),
    ("canSampleRate", 8), ("getSampleRate", 4), ("setSampleRate", 8), ("getClockSources", 8),
    ("setClockSource", 4), ("getSamplePosition", 8), ("getChannelInfo", 4), ("createBuffers", 16),
    ("disposeBuffers", 0), ("controlPanel", 0), ("future", 8), ("outputReady", 0),
]
# __stdcall decorations of the IUnknown methods in the 32-bit build: this and the arguments.
STDCALL = {"QueryInterface": "@12", "AddRef": "@4", "Release": "@4"}


def run(objdump, *args):
    return subprocess.run([objdump, *args], check=True, capture_output=True, text=True).stdout


def main():
    objdump, dll = sys.argv[1], sys.argv[2]
    headers = run(objdump, "-h", dll)
    is32 = "pei-i386" in run(objdump, "-f", dll)
    pointer = 4 if is32 else 8
    sections = {}  # number -> (vma, file offset)
    for m in re.finditer(r"^\s*(\d+)\s+(\S+)\s+[0-9a-f]+\s+([0-9a-f]+)\s+[0-9a-f]+\s+([0-9a-f]+)", headers, re.M):
        sections[int(m.group(1)) + 1] = (int(m.group(3), 16), int(m.group(4), 16))
    symbols = {}    # vma -> first name
    addresses = {}  # name -> vma
    for m in re.finditer(r"\(sec\s+(\d+)\).*\(nx \d\) 0x([0-9a-f]+) (\S+)$", run(objdump, "-t", dll), re.M):
        section = int(m.group(1))
        if section not in sections:
            continue
        vma = sections[section][0] + int(m.group(2), 16)
        name = m.group(3).lstrip("_") if is32 else m.group(3)
        symbols.setdefault(vma, name)
        addresses[name] = vma
    vtable = "ZTV11AsioVelmora" if is32 else "_ZTV11AsioVelmora"
    if vtable not in addresses:
        print("no table of AsioVelmora in the symbols")
        return 1
    # The file offset of the table: its section's file offset plus its place in the section.
    start = addresses[vtable]
    base = max((v, off) for v, off in sections.values() if v <= start)
    with open(dll, "rb") as f:
        f.seek(base[1] + start - base[0] + 2 * pointer)  # behind offset-to-top and type info
        raw = f.read(len(TABLE) * pointer)
    failures = []
    disassembly = run(objdump, "-d", "--no-show-raw-insn", dll) if is32 else ""
    for i, (operation, argument_bytes) in enumerate(TABLE):
        entry = int.from_bytes(raw[i * pointer:(i + 1) * pointer], "little")
        # Operations with the same body may share one address under several names.
        wanted = f"11AsioVelmora{len(operation)}{operation}E"
        names = [n for n, vma in addresses.items() if vma == entry and wanted in n]
        if not names:
            failures.append(f"slot {i}: {operation} expected, found {symbols.get(entry, '?')}")
            continue
        name = names[0]
        if not is32:
            continue
        if operation in STDCALL:
            if not name.endswith(STDCALL[operation]):
                failures.append(f"{operation} is not __stdcall with this and its arguments: {name}")
            continue
        body = re.search(r"^0*%x <[^>]*>:\n(.*?)(?:\n\n|\Z)" % entry, disassembly, re.M | re.S)
        rets = re.findall(r"\bret\s*(\$0x[0-9a-f]+)?", body.group(1)) if body else []
        popped = {int(r[1:], 16) if r else 0 for r in rets}
        if popped != {argument_bytes}:
            failures.append(f"{operation} removes {sorted(popped)} bytes, expected {argument_bytes} (thiscall)")
    for failure in failures:
        print(failure)
    if not failures:
        print(f"{len(TABLE)} slots in order" + (", calling conventions as hosts use them" if is32 else ""))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
