#!/usr/bin/env python3
"""The instructions of one 20-row request by layer, from two callgrind files of the same program
(a run of FEW requests and one of MANY): each layer's inclusive count in the larger run less the
smaller's, over the difference in requests. bench/instructions --layers prints this for the page
in-process. A layer is the functions whose names match its pattern; where one layer runs inside
another (the cursor reads inside Value), the table says so."""
import re
import subprocess
import sys

# (layer, pattern of the function's name, inclusive?)
LAYERS = [
    ("the page, all of it", r"asp::pages::runPage\(", True),
    ("CreateObject (the component made and bound)", r"asp::web::WebServer::CreateObject\(", True),
    ("the query's start (open, execute, columns)", r"asp::ado::Connection::execute\(", True),
    ("getVar through the instance", r"aspservice::getVar\(asp::Variant\*", True),
    ("the writer, envelope to end", r"aspservice::resultImpl\(", True),
    ("  MoveNext, 20 (SQLite's steps inside)", r"rsMoveNext\(", True),
    ("    sqlite3_step, 21 (the first in the query's start)", r":sqlite3_step ", True),
    ("  Value, 120 (cursor reads and conversions inside)", r"\bfValue\(", True),
    ("    of which the column reads and conversions", r"SqliteCursor::(readValue|valueIn)\(", True),
    ("  Fields(i), 600", r"\brsFields\(", True),
    ("  Type and Name, 480", r"\bf(Type|Name)\(", True),
    ("  getPropertyTypeDsc, 120", r"aspservice::getPropertyTypeDsc\(", True),
    ("  Response.Write of a value, 120 (its text inside)", r"WebResponse::Write\(asp::Variant", True),
    ("  Response.WriteText, 362", r"WebResponse::WriteText\(", True),
    ("  the record writer's own steps", r"aspservice::writeRecordItem\(", False),
    ("malloc, free, new, delete (every caller)", r"(malloc\.c:(malloc|free|_int_free|_int_malloc)|operator (new|delete))", False),
]


def counts(path, inclusive):
    out = subprocess.run(["callgrind_annotate", "--threshold=100",
                          "--inclusive=" + ("yes" if inclusive else "no"), path],
                         capture_output=True, text=True, check=True).stdout
    found = {}
    for line in out.splitlines():
        m = re.match(r"\s*([\d,]+) \([^)]*\)\s+(.*)", line)
        if m and "PROGRAM TOTALS" not in line:
            name = m.group(2)
            found[name] = found.get(name, 0) + int(m.group(1).replace(",", ""))
    return found


def main():
    # --only PATTERN: that one inclusive count, as a bare number.
    only = None
    if sys.argv[1] == "--only":
        only = sys.argv[2]
        del sys.argv[1:3]
    few_path, many_path, few, many = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    if only is not None:
        small, large = counts(few_path, True), counts(many_path, True)
        total = sum(v for k, v in large.items() if re.search(only, k)) - \
            sum(v for k, v in small.items() if re.search(only, k))
        print(f"{total / (many - few):,.0f}")
        return
    tables = {flag: (counts(few_path, flag), counts(many_path, flag)) for flag in (True, False)}
    for layer, pattern, inclusive in LAYERS:
        small, large = tables[inclusive]
        total = sum(v for k, v in large.items() if re.search(pattern, k)) - \
            sum(v for k, v in small.items() if re.search(pattern, k))
        print(f"   {layer:<56} {total / (many - few):>9,.0f}")


if __name__ == "__main__":
    main()
