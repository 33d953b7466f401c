"""An instance of the installed vorlan-appserver@.service started as systemd starts it, where no
systemd runs the machine (the autopkgtest testbed, a container): the socket of the instance of
vorlan-appserver@.socket (path, owner, group, mode) as descriptor 3 with LISTEN_FDS; the
service's User, Group, Environment and EnvironmentFile; its ExecStart with the variables
expanded as systemd expands them."""

import grp
import os
import pwd
import re
import shlex
import signal
import socket


def read_unit(name, instance):
    """{key: [value, ...]} of an installed unit: continuation lines joined, %i replaced."""
    with open(f"/lib/systemd/system/{name}") as unit:
        lines = unit.read().replace("\\\n", " ").splitlines()
    settings = {}
    for key, _, value in (line.partition("=") for line in lines if line[:1].isalpha()):
        settings.setdefault(key, []).append(value.strip().replace("%i", instance))
    return settings


def environment_file(path):
    """KEY=VALUE lines; a quoted value is unquoted, an unquoted one kept whole."""
    with open(path) as lines:
        pairs = [line.strip().partition("=") for line in lines if line.strip()[:1].isalpha()]
    return {key: (shlex.split(value)[0] if value[:1] in "\"'" else value.strip())
            for key, _, value in pairs}


def expand(command, variables):
    """${NAME} gives one word (also inside a word); a word $NAME, its value split at blanks."""
    words = []
    for word in shlex.split(command):
        alone = re.fullmatch(r"\$(\w+)", word)
        words += (variables.get(alone.group(1), "").split() if alone else
                  [re.sub(r"\$\{(\w+)\}", lambda m: variables.get(m.group(1), ""), word)])
    return words


def start(instance, log_path):
    """Starts the instance; returns (pid, socket path)."""
    sockets = read_unit("vorlan-appserver@.socket", instance)
    service = read_unit("vorlan-appserver@.service", instance)
    path = sockets["ListenStream"][0]
    if os.path.exists(path):
        os.unlink(path)
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    umask = os.umask(0o177)
    listener.bind(path)
    os.umask(umask)
    os.chown(path, pwd.getpwnam(sockets["SocketUser"][0]).pw_uid,
             grp.getgrnam(sockets["SocketGroup"][0]).gr_gid)
    os.chmod(path, int(sockets["SocketMode"][0], 8))
    listener.listen(int(sockets["Backlog"][0]))

    user, gid = pwd.getpwnam(service["User"][0]), grp.getgrnam(service["Group"][0]).gr_gid
    variables = {"PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                 "HOME": user.pw_dir, "USER": user.pw_name, "LISTEN_FDS": "1"}
    for assignments in service.get("Environment", []):
        variables.update(item.split("=", 1) for item in shlex.split(assignments))
    for name in service.get("EnvironmentFile", []):
        variables.update(environment_file(name.lstrip("-")))
    command = expand(service["ExecStart"][0], variables)
    pid = os.fork()
    if pid == 0:
        try:
            os.dup2(listener.fileno(), 3)
            os.set_inheritable(3, True)  # also where the listener was descriptor 3 already
            log = os.open(log_path, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
            for target, source in ((0, os.open(os.devnull, os.O_RDONLY)), (1, log), (2, log)):
                os.dup2(source, target)
            os.chdir("/")
            os.setgroups([])
            os.setgid(gid)
            os.setuid(user.pw_uid)
            os.execve(command[0], command, dict(variables, LISTEN_PID=str(os.getpid())))
        finally:
            os._exit(127)
    listener.close()
    return pid, path


def stop(pid):
    os.kill(pid, signal.SIGTERM)
    os.waitpid(pid, 0)
