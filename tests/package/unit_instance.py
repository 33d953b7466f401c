"""An instance of the installed vorlan-appserver@.service, started as systemd starts it, where no
systemd runs the machine (the autopkgtest testbed, a container): the socket that the instance of
vorlan-appserver@.socket describes (path, owner, group, mode), passed as descriptor 3 with
LISTEN_FDS; the service's User and Group; its Environment and EnvironmentFile; and its ExecStart,
variables expanded as systemd expands them."""

import grp
import os
import pwd
import re
import shlex
import socket

UNITS = "/lib/systemd/system"
SYSTEMD_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"


def read_unit(path, instance):
    """{key: [value, ...]} of a unit file: continuation lines joined, %i replaced."""
    settings, pending = {}, ""
    with open(path) as unit:
        for line in unit:
            line = pending + line.rstrip("\n")
            if line.endswith("\\"):
                pending = line[:-1] + " "
                continue
            pending, line = "", line.strip()
            if line and line[0] not in "#;[":
                key, _, value = line.partition("=")
                settings.setdefault(key.strip(), []).append(value.strip().replace("%i", instance))
    return settings


def environment_file(path):
    variables = {}
    with open(path) as lines:
        for line in (line.strip() for line in lines):
            if line and line[0] not in "#;":
                name, _, value = line.partition("=")
                value = value.strip()
                variables[name.strip()] = shlex.split(value)[0] if value[:1] in "\"'" else value
    return variables


def expand(command, variables):
    """${NAME} gives one word (also inside a word), a word $NAME the value split at blanks."""
    words = []
    for word in shlex.split(command):
        alone = re.fullmatch(r"\$(\w+)", word)
        if alone:
            words += variables.get(alone.group(1), "").split()
        else:
            words.append(re.sub(r"\$\{(\w+)\}", lambda m: variables.get(m.group(1), ""), word))
    return words


def start(instance, log_path):
    """Starts the instance; returns (pid, socket path). Stop it with SIGTERM to the pid."""
    sockets = read_unit(os.path.join(UNITS, "vorlan-appserver@.socket"), instance)
    service = read_unit(os.path.join(UNITS, "vorlan-appserver@.service"), instance)
    path = sockets["ListenStream"][0]
    if os.path.exists(path):
        os.unlink(path)
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    previous = os.umask(0o177)
    listener.bind(path)
    os.umask(previous)
    os.chown(path, pwd.getpwnam(sockets["SocketUser"][0]).pw_uid,
             grp.getgrnam(sockets["SocketGroup"][0]).gr_gid)
    os.chmod(path, int(sockets["SocketMode"][0], 8))
    listener.listen(int(sockets["Backlog"][0]))

    user = pwd.getpwnam(service["User"][0])
    variables = {"PATH": SYSTEMD_PATH, "HOME": user.pw_dir, "USER": user.pw_name,
                 "LOGNAME": user.pw_name, "LISTEN_FDS": "1"}
    for assignments in service.get("Environment", []):
        variables.update(item.split("=", 1) for item in shlex.split(assignments))
    for path_given in service.get("EnvironmentFile", []):
        variables.update(environment_file(path_given.lstrip("-")))
    command = expand(service["ExecStart"][0], variables)
    gid = grp.getgrnam(service["Group"][0]).gr_gid

    pid = os.fork()
    if pid == 0:
        try:
            os.dup2(listener.fileno(), 3)
            os.set_inheritable(3, True)  # also where the listener was descriptor 3 already
            log = os.open(log_path, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
            os.dup2(log, 1)
            os.dup2(log, 2)
            os.dup2(os.open(os.devnull, os.O_RDONLY), 0)
            os.chdir("/")
            os.setgroups([])
            os.setgid(gid)
            os.setuid(user.pw_uid)
            os.execve(command[0], command, dict(variables, LISTEN_PID=str(os.getpid())))
        finally:
            os._exit(127)
    listener.close()
    return pid, sockets["ListenStream"][0]
