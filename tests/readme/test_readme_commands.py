#!/usr/bin/env python3
"""Runs the README's shell commands that are cheap, and checks the rest exist
and parse in the form written, so the README cannot drift from the tree.

Every line of a ```sh block must be handled by one rule below; a command no
rule knows fails the test. Every console line the README quotes (`*** ... ***`,
`>>> ... >>>`, the console blocks) is made of the program's own texts, and every
Chinese word it names is a caption of the form or a text of the program.

    test_readme_commands.py SOURCE_DIR SORTER_PLANT PYTHON3
"""
import os
import re
import shlex
import subprocess
import sys
import tempfile

top, plant, python3 = sys.argv[1:4]
failures = []
verdicts = []
BOGUS = "--readme-check-no-such-option"


def fail(line, why):
    failures.append(f"{line}\n    {why}")


def run(argv, cwd=None, env=None, timeout=60):
    try:
        return subprocess.run(argv, cwd=cwd or top, env=env, capture_output=True, text=True,
                              timeout=timeout, stdin=subprocess.DEVNULL)
    except subprocess.TimeoutExpired:
        return None


def kit_env():
    # As written: from the top of the tree, no PYTHONPATH (the link there reaches the kit).
    env = dict(os.environ)
    env.pop("PYTHONPATH", None)
    env["PYTHONDONTWRITEBYTECODE"] = "1"
    return env


def fenced_blocks(text, language):
    return re.findall(r"^```" + language + r"\n(.*?)^```", text, re.S | re.M)


def executable(line, path):
    full = os.path.join(top, path)
    if not (os.path.isfile(full) and os.access(full, os.X_OK)):
        fail(line, f"{path} is not an executable file of the tree")
        return False
    return True


def check_plant_options(line, args):
    """The launcher parses the options as written; the probe option added at
    the end must be its only complaint, and stops it before anything runs."""
    with tempfile.TemporaryDirectory() as cwd:
        r = run([plant] + args + [BOGUS], cwd=cwd, timeout=30)
    if r is None or r.returncode != 2:
        fail(line, f"sorter_plant did not refuse the probe option: {r and r.returncode}")
        return
    problems = [l for l in r.stderr.splitlines() if l.startswith("sorter_plant: ")]
    if problems != [f"sorter_plant: unknown option {BOGUS}"]:
        fail(line, "sorter_plant does not take these options: " + "; ".join(problems))
    for i, a in enumerate(args):
        if a == "--classifier-command" and i + 1 < len(args):
            check_command(line + "   [its classifier command]", shlex.split(args[i + 1]), inner=True)


def names_option(text, option):
    return re.search(r"(?<![\w-])" + re.escape(option) + r"(?![\w-])", text) is not None


def usage_of(script):
    for l in open(os.path.join(top, script), encoding="utf-8"):
        m = re.match(r"#\s+(" + re.escape(script) + r"\b.*)", l)
        if m:
            return m.group(1)
    return None


def check_script_usage(line, script, args):
    usage = usage_of(script)
    if usage is None:
        fail(line, f"{script} has no usage line in its header")
        return
    for a in args:
        if a.startswith("--"):
            if not names_option(usage, a):
                fail(line, f"{script}'s usage does not name {a}: {usage}")
    positional = [a for a in args if not a.startswith("--")]
    slots = re.findall(r"\[([A-Z]+)(?:\.\.\.)?\]", usage)
    named_values = len(re.findall(r"\[--[a-z-]+ [A-Z]+\]", usage))
    if len(positional) > len(slots) + named_values:
        fail(line, f"more arguments than {script} takes: {usage}")
    for value, slot in zip(positional, slots):
        if slot in ("SECONDS", "MINUTES", "KILLS") and not value.isdigit():
            fail(line, f"{slot} must be a number, not {value}")


def check_kit(line, module, args, inner):
    env = kit_env()
    sub = [args[0]] if args and args[0] == "evaluate" else []
    rest = args[len(sub):]
    if "--help" in rest:
        r = run([python3, "-m", module] + sub + ["--help"], env=env)
        if r is None or r.returncode != 0 or "usage:" not in r.stdout:
            fail(line, f"--help did not print a usage: {r and r.stderr[-500:]}")
        return "run"
    r = run([python3, "-m", module] + sub + ["--help"], env=env)
    if r is None or r.returncode != 0:
        fail(line, f"python3 -m {module} --help failed: {r and r.stderr[-500:]}")
        return None
    for a in rest:
        if a.startswith("--") and not names_option(r.stdout, a.split("=")[0]):
            fail(line, f"{module} {' '.join(sub)} takes no {a}")
    for a in rest:
        if re.fullmatch(r"[A-Za-z_][\w.]*:[A-Za-z_]\w*", a):
            mod, name = a.split(":")
            probe = f"import {mod} as m, sys; sys.exit(0 if callable(getattr(m, {name!r}, None)) else 1)"
            p = run([python3, "-c", probe], env=env)
            if p is None or p.returncode != 0:
                fail(line, f"{a} is not a callable of the kit: {p and p.stderr[-300:]}")
    return "options and model checked" + ("" if inner else "; not run: it needs the program or a recording")


build_dir = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(plant))))


def in_build(path):
    """A README path under build/ is this test's own build tree."""
    return os.path.join(build_dir, path[len("build/"):]) if path.startswith("build/") else os.path.join(top, path)


def cache_says(name, value):
    try:
        return f"{name}:BOOL={value}" in open(os.path.join(build_dir, "CMakeCache.txt")).read()
    except OSError:
        return False


def check_program(line, path, args):
    full = in_build(path)
    if not os.path.isfile(full):
        if "/bench/" in path and cache_says("SORTER_BENCH", "OFF"):
            return "not run: this build has no benchmarks (SORTER_BENCH off)"
        fail(line, f"{path} is not built")
        return None
    if "/bench/" in path:
        r = run([full, "--benchmark_list_tests"], timeout=60)
        if r is None or r.returncode != 0 or not r.stdout.strip():
            fail(line, f"{path} --benchmark_list_tests listed nothing")
        return "run with --benchmark_list_tests; the timed run is long"
    fail(line, "no rule knows this program")
    return None


def check_command(line, words, inner=False):
    """Returns the verdict for one command, or None when it failed."""
    if words and words[0] == "sudo":
        words = words[1:]
    settings = []
    while words and re.match(r"[A-Z_][A-Z0-9_]*=", words[0]):
        settings.append(words.pop(0).split("=")[0])
    if not words:
        return "empty"
    head, args = words[0], words[1:]
    if settings:
        if os.path.isfile(os.path.join(top, head)):
            text = open(os.path.join(top, head), encoding="utf-8").read()
        else:  # a kit command: the variable is read somewhere in the kit
            text = "".join(open(os.path.join(d, f), encoding="utf-8").read()
                           for d, _, files in os.walk(os.path.join(top, "python", "sorter_classifier"))
                           for f in files if f.endswith(".py"))
        for name in settings:
            if name not in text:
                fail(line, f"{head} does not read {name}")
    if head == "scripts/run":
        if executable(line, head):
            check_plant_options(line, args)
        return "options parsed by sorter_plant; not run: a run sorts its seconds of belt (test_plant_run does one)"
    if head == "scripts/test":
        executable(line, head)
        return "not run here: it is the whole suite, which CI runs as bash .ci/run"
    if head in ("scripts/package", "scripts/sanitize", "scripts/fuzz", "scripts/power_loss",
                "scripts/soak", "scripts/throughput"):
        if executable(line, head) and head != "scripts/sanitize":
            check_script_usage(line, head, args)
        if head == "scripts/package":
            r = run([os.path.join(top, head)] + args + [BOGUS], timeout=30)
            if r is None or r.returncode != 2 or "usage: scripts/package" not in r.stderr:
                fail(line, "scripts/package did not stop at the probe option with its usage")
            return "options checked; not run: it builds the package (test_package does)"
        return "usage checked; not run: a long run"
    if head == "taskset" and len(args) >= 3 and args[0] == "-c" and re.fullmatch(r"[\d,-]+", args[1]):
        return check_program(line, args[2], args[3:])
    if head == "cd" and len(args) >= 3 and args[1] == "&&":
        if args[0] != "build" and not os.path.isdir(os.path.join(top, args[0])):
            fail(line, f"no directory {args[0]}")
        rest = args[2:]
        if rest and rest[0] == "ctest":
            r = run(["ctest", "-N"] + [a for a in rest[1:] if a != "--output-on-failure" and not a.startswith("-j")],
                    cwd=build_dir, timeout=60)
            if r is None or r.returncode != 0 or "Total Tests:" not in r.stdout:
                fail(line, "ctest -N found no tests in the build")
            return "run as ctest -N (lists the suite); the suite itself is what CI runs"
        return check_command(line, rest, inner)
    if head in ("python3", "python") and len(args) >= 2 and args[0] == "-m":
        return check_kit(line, args[1], args[2:], inner)
    if head in ("dpkg", "apt", "systemctl", "journalctl"):
        for unit in re.findall(r"sorter(?:-classifier@[\w*]*)?", " ".join(args)):
            if "@" in unit:
                name = unit.split("@")[1]
                if not os.path.isfile(os.path.join(top, "packaging", "sorter-classifier@.service")):
                    fail(line, "packaging has no sorter-classifier@.service")
                if name not in ("", "*") and not os.path.isfile(os.path.join(top, "packaging", name + ".conf")):
                    fail(line, f"packaging ships no {name}.conf")
            elif not os.path.isfile(os.path.join(top, "packaging", "sorter.service")):
                fail(line, "packaging has no sorter.service")
        debs = [a for a in args if a.endswith(".deb")]
        for d in debs:
            if not re.fullmatch(r"(\./)?sorter_[\w.]+_amd64\.deb", d):
                fail(line, f"{d} is not the package's name as scripts/package makes it")
        return "units checked; not run: it installs on this host (test_package does, in its own namespaces)"
    fail(line, "no rule knows this command: teach test_readme_commands.py, or fix the README")
    return None


readme = open(os.path.join(top, "README.md"), encoding="utf-8").read()
commands = 0
for block in fenced_blocks(readme, "sh"):
    for line in block.splitlines():
        words = shlex.split(line, comments=True)
        if not words:
            continue
        commands += 1
        before = len(failures)
        verdict = check_command(line.strip(), words)
        verdicts.append(("FAIL" if len(failures) > before else "ok  ") + f" {line.split('#')[0].strip()}\n       {verdict}")

for n, block in enumerate(fenced_blocks(readme, "python")):
    try:
        compile(block, f"README python block {n}", "exec")
        verdicts.append(f"ok   python block {n}: compiles")
    except SyntaxError as e:
        fail(f"python block {n}", str(e))

def source_text(dirs, suffixes):
    texts = []
    for d in dirs:
        for root, _, files in os.walk(os.path.join(top, d)):
            texts += [open(os.path.join(root, f), encoding="utf-8", errors="replace").read()
                      for f in files if f.endswith(suffixes)]
    # C++ joins adjacent string literals: a text split over lines is one.
    return re.sub(r'"\s*\n\s*"', "", "\n".join(texts))


program_text = source_text(["src", "camlib", "sim"], (".cpp", ".h"))
form_text = open(os.path.join(top, "src", "app", "widget.ui"), encoding="utf-8").read()


def made_of_program_texts(fragment):
    """The fragment is a run of the program's literal texts, each at least
    three characters (a line is built from pieces: its numbers and names
    come between them)."""
    i = 0
    while i < len(fragment):
        j = len(fragment)
        while j - i >= 3 and fragment[i:j] not in program_text:
            j -= 1
        if j - i < 3:
            rest = fragment[i:]
            return None if len(rest) < 3 and (rest in program_text or not rest.strip(" .,;:()*>")) else rest
        i = j
    return None


quoted = re.findall(r"`((?:\*\*\*|>>>)[^`]*)`", readme)
for block in fenced_blocks(readme, "text"):
    quoted += [l for l in block.splitlines() if l.startswith(("***", ">>>"))]
for line in quoted:
    # What the README leaves out or stands in for: "...", <NAME>, numbers.
    for fragment in re.split(r"\.\.\.|<[^>]*>|\d+(?:\.\d+)?", line):
        unknown = made_of_program_texts(fragment.strip())
        if unknown is not None:
            fail(line, f"the program prints no such text: \"{unknown}\"")
if len(quoted) < 10:
    fail("README", f"only {len(quoted)} console lines quoted")
for run in sorted(set(re.findall(r"[\u4e00-\u9fff][\u4e00-\u9fff：，、]*", readme))):
    for word in re.split(r"[：，、]", run):
        if word and word not in form_text and word not in program_text:
            fail(run, f"\"{word}\" is no caption of the form and no text of the program")
verdicts.append(f"ok   {len(quoted)} console lines and the Chinese words checked against the program and its form")

if commands < 10:
    fail("README", f"only {commands} shell commands found: are the blocks marked ```sh?")
for link in re.findall(r"\]\(((?:docs|src|tests)/[^)#]+)\)", readme):
    if not os.path.exists(os.path.join(top, link)):
        fail(link, "the README links to a file that is not in the tree")

print("\n".join(verdicts))
for f in failures:
    print("FAILED: " + f)
print(f"{commands - len(failures) if len(failures) < commands else 0} passed, {len(failures)} failed")
sys.exit(1 if failures else 0)
