// The Python fake daemon as a child process on a real unix socket, in a
// private mount namespace with its own /run.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const char *socketDir = "/run/amneziawg";

// Enters a private mount namespace with a tmpfs on /run, once per process.
bool privateRun()
{
	static int state = -1;
	if (state < 0) {
		state = geteuid() == 0 && unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
			mount("tmpfs", "/run", "tmpfs", 0, nullptr) == 0 && mkdir(socketDir, 0755) == 0;
	}
	return state == 1;
}

std::string readFile(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	std::stringstream s;
	s << in.rdbuf();
	return s.str();
}

void writeFile(const std::string &path, const std::string &text)
{
	std::ofstream(path, std::ios::binary) << text;
}

// The fake daemon as a child process serving /run/amneziawg/<name>.sock.
class Daemon {
public:
	Daemon(const std::string &name, const std::string &setReply, const std::string &getReply = "errno=0\n\n")
	{
		char folder[] = "/tmp/peerctl-ipc-XXXXXX";
		dir = mkdtemp(folder);
		writeFile(dir + "/set", setReply);
		writeFile(dir + "/get", getReply);
		mkdir((dir + "/log").c_str(), 0700);
		socket = std::string(socketDir) + "/" + name + ".sock";
		int out[2];
		if (pipe(out))
			return;
		pid = fork();
		if (pid == 0) {
			// The daemon ends with the test, even when the test aborts.
			prctl(PR_SET_PDEATHSIG, SIGTERM);
			dup2(out[1], STDOUT_FILENO);
			close(out[0]);
			std::string script = std::string(DWEX_SOURCE_DIR) + "/tests/peerctl/fake_daemon.py";
			execlp("python3", "python3", script.c_str(), "--socket", socket.c_str(), "--set-reply",
			       (dir + "/set").c_str(), "--get-reply", (dir + "/get").c_str(), "--log-dir",
			       (dir + "/log").c_str(), (char *)nullptr);
			_exit(127);
		}
		close(out[1]);
		std::string line;
		char c;
		ssize_t got;
		while ((got = read(out[0], &c, 1)) != 0 && line.size() < 64) {
			if (got < 0 && errno == EINTR)
				continue;
			if (got < 0 || c == '\n')
				break;
			line += c;
		}
		close(out[0]);
		started = line == "ready";
		if (!started)
			ADD_FAILURE() << "daemon said \"" << line << "\" (" << strerror(errno) << ")";
	}
	~Daemon()
	{
		if (pid > 0)
			stop();
		std::string cmd = "rm -rf '" + dir + "'";
		if (system(cmd.c_str()) != 0)
			ADD_FAILURE() << "cannot remove " << dir;
	}
	// Every request received so far, in order.
	std::vector<std::string> requests() const
	{
		std::vector<std::string> all;
		for (int i = 1;; ++i) {
			std::string path = dir + "/log/request-" + std::to_string(i) + ".txt";
			if (access(path.c_str(), F_OK))
				return all;
			all.push_back(readFile(path));
		}
	}
	// The requests once at least count of them have been logged (or 5 s passed):
	// a request cut off by the client is logged only when the daemon sees the end.
	std::vector<std::string> waitForRequests(size_t count) const
	{
		for (int i = 0; i < 500 && requests().size() < count; ++i)
			usleep(10000);
		return requests();
	}
	bool started = false;
	std::string socket;

private:
	// SIGTERM, then SIGKILL after 10 s: a daemon that does not end must fail
	// the test, not hang it.
	void stop()
	{
		kill(pid, SIGTERM);
		for (int i = 0; i < 1000; ++i) {
			if (waitpid(pid, nullptr, WNOHANG) == pid)
				return;
			usleep(10000);
		}
		ADD_FAILURE() << "the fake daemon ignored SIGTERM";
		kill(pid, SIGKILL);
		waitpid(pid, nullptr, 0);
	}

	pid_t pid = -1;
	std::string dir;
};

} // namespace
