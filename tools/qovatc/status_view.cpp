/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* status for people: the table, and the watching forms (a redrawn screen on a terminal). */
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>

#include "status.h"

namespace cli::status {

namespace {

// Folds a missing key and a JSON null into nullptr, so the formatting helpers below have a single
// "no value" case and print a dash for it.
const json::Value *Field(const json::Value &v, const char *key)
{
	const json::Value *f = v.Get(key);
	return f && f->type != json::Value::kNull ? f : nullptr;
}

std::string Str(const json::Value &v, const char *key, const char *none = "-")
{
	const json::Value *f = Field(v, key);
	return f ? f->text : none;
}

/*
 * The status table within width (0: as wide as it is): long port lists are
 * cut to 48 characters always (JSON has them whole); then, until it fits,
 * the counters that a rate says better go first, the matches are cut
 * shorter, and the rate and its share of the ceiling stay to the last.
 */
void Fit(Table &table, size_t width)
{
	table.Cut("MATCHES", 48);
	if (!width)
		return;
	const struct {
		const char *drop; /* a column heading, or null: cut the matches to */
		size_t cut;
	} steps[] = {{"IPV6 PKTS", 0}, {"IPV4 PKTS", 0}, {"OVERLIMITS", 0}, {"DROPS", 0}, {"PACKETS", 0},
		     {nullptr, 32},    {"BYTES", 0},     {nullptr, 24},    {"", 0},      {"MIN kB/s", 0},
		     {nullptr, 16}};
	for (const auto &step : steps) {
		if (table.Widest() <= width)
			return;
		if (step.drop)
			table.Drop(step.drop);
		else
			table.Cut("MATCHES", step.cut);
	}
}

/*
 * A frame drawn like top: from the top left, each line cut to cols, the
 * rest of the screen cleared. When it has more lines than rows (0: no
 * limit), the lines at the bottom are cut, so the title and the table's
 * headings stay, and the last line says how many rows and notes are not
 * shown. No line break after the last line: on the bottom row it would
 * scroll the title away.
 */
std::string OnScreen(const std::string &frame, size_t cols, size_t rows)
{
	std::vector<std::string> lines;
	for (size_t start = 0; start < frame.size();) {
		size_t end = frame.find('\n', start);
		if (end == std::string::npos)
			end = frame.size();
		lines.push_back(frame.substr(start, end - start));
		start = end + 1;
	}
	if (rows && lines.size() > rows) {
		size_t shown = rows - 1; /* the last row says what is cut */
		size_t notes = 0;
		for (size_t i = shown; i < lines.size(); i++)
			notes += lines[i].rfind("note: ", 0) == 0;
		size_t cut = lines.size() - shown - notes;
		lines.erase(lines.begin() + static_cast<long>(shown), lines.end());
		/* appended: g++ 12 -O2 misreads "lit" + std::string as an overlapping copy */
		std::string more = "(";
		more.append(std::to_string(cut)).append(" more row(s)");
		if (notes)
			more.append(" and ").append(std::to_string(notes)).append(" note(s)");
		lines.push_back(more.append(" below; a taller terminal shows them)"));
	}
	std::string out = "\033[H";
	for (size_t i = 0; i < lines.size(); i++)
		out += lines[i].substr(0, cols) + "\033[K" + (i + 1 < lines.size() ? "\n" : "");
	return out + "\033[J";
}

// A volatile sig_atomic_t is what the language lets a signal handler write. The handler does
// nothing else; Screen::Wait and Watch look at the flag.
volatile sig_atomic_t g_stop = 0;

void OnSignal(int)
{
	g_stop = 1;
}

/* The terminal while watching: keys without Enter, no echo, no cursor; restored at the end. */
class Screen {
public:
	// With tty false the object changes nothing on the terminal and serves only as a plain writer
	// and timer.
	explicit Screen(bool tty) : tty_(tty)
	{
		if (!tty_)
			return;
		// Standard input may be redirected while the output is a terminal. The screen is then
		// still redrawn, but keys_ stays false and no key is read.
		if (isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &saved_) == 0) {
			termios raw = saved_;
			// ISIG is left alone, so Ctrl-C still arrives as SIGINT where the terminal has it
			// enabled.
			raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
			// With both values 0, read returns at once even when no byte is waiting, so it cannot
			// hold up the redraw.
			raw.c_cc[VMIN] = 0;
			raw.c_cc[VTIME] = 0;
			keys_ = tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
		}
		fputs("\033[?25l", stdout);
	}
	// This has to run however the watch ends, or the shell would be left without echo and cursor.
	// That is why the signal handler only sets a flag and lets Watch return normally.
	~Screen()
	{
		if (!tty_)
			return;
		if (keys_)
			tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
		fputs("\033[?25h", stdout);
		fflush(stdout);
	}
	// A copy would restore the terminal a second time from its own destructor, possibly while the
	// original is still drawing.
	Screen(const Screen &) = delete;
	Screen &operator=(const Screen &) = delete;

	/* The terminal's size now (it may change while watching); 0 when unknown. */
	size_t Columns() const { return Size().ws_col; }
	size_t Rows() const { return Size().ws_row; }

	void Draw(const std::string &frame)
	{
		if (!tty_) {
			fputs(frame.c_str(), stdout);
			fflush(stdout);
			return;
		}
		fputs(OnScreen(frame, Columns() ? Columns() : 200, Rows()).c_str(), stdout);
		fflush(stdout);
	}

	/* Waits seconds; false when the user quit (q, Ctrl-C) or a signal came. */
	bool Wait(double seconds)
	{
		timespec start{}, now{};
		clock_gettime(CLOCK_MONOTONIC, &start);
		for (;;) {
			if (g_stop)
				return false;
			// The time left is worked out anew on each round, so key presses that wake poll do not
			// lengthen the wait.
			clock_gettime(CLOCK_MONOTONIC, &now);
			double left = seconds - (static_cast<double>(now.tv_sec - start.tv_sec) +
						 static_cast<double>(now.tv_nsec - start.tv_nsec) / 1e9);
			if (left <= 0)
				return true;
			pollfd p{STDIN_FILENO, POLLIN, 0};
			// Rounded up so that a remainder of 0.4 ms waits 1 ms; rounded down it would be 0 and
			// the loop would spin. The longest interval, 86400 s, is 86400000 ms and fits an int.
			int ms = static_cast<int>(std::ceil(left * 1000));
			// Without keys poll gets no descriptors and is just a sleep. A signal interrupts it
			// with -1, and the next round sees g_stop.
			int n = poll(keys_ ? &p : nullptr, keys_ ? 1 : 0, ms);
			if (n > 0 && (p.revents & POLLIN)) {
				char c = 0;
				if (read(STDIN_FILENO, &c, 1) == 1 && (c == 'q' || c == 'Q' || c == 3))
					return false;
			}
		}
	}

private:
	static winsize Size()
	{
		winsize ws{};
		if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) != 0)
			ws = winsize{};
		return ws;
	}
	bool tty_;
	bool keys_ = false;
	termios saved_{};
};

/*
 * The end of every report, as of every command's: when it was read, and
 * how it ends (a failure or a partial configuration says why).
 */
int Outcome(json::Value &doc, const Reading &now)
{
	int rc = now.failed ? kFail : now.partly ? kPartly : kOk;
	std::string why;
	for (const std::string &n : now.notes)
		why += (why.empty() ? "" : "\n") + n;
	doc.Set("time", json::Value::Str(json::IsoTime(time(nullptr))));
	doc.Set("ok", json::Value::Bool(rc == kOk));
	doc.Set("exit", json::Value::Num(rc));
	doc.Set("reason", rc == kOk ? json::Value{} : json::Value::Str(why.empty() ? "exit status " + std::to_string(rc) : why));
	return rc;
}

void Print(const Options &o, Report &rep, const std::string &title)
{
	const json::Value &doc = rep.doc;
	if (o.json) {
		json::WriteLine(doc, stdout);
		fflush(stdout);
		return;
	}
	std::string frame = title + Text(rep);
	fputs(frame.c_str(), stdout);
	fflush(stdout);
	if (const json::Value *notes = doc.Get("notes"))
		for (const json::Value &n : notes->items)
			fprintf(stderr, "qovatc: %s\n", n.text.c_str());
}

} // namespace

std::string Text(Report &rep, size_t width)
{
	const json::Value &doc = rep.doc;
	std::string out;
	const json::Value *running = doc.Get("running");
	const json::Value &applied = *doc.Get("applied");
	if (!running || !running->boolean) {
		out += "traffic control is not running\n";
	} else {
		out += "traffic control is running";
		if (Field(applied, "time"))
			out += "; applied " + Str(applied, "time");
		out += " (" + Str(applied, "dir") + ")\n";
	}
	const json::Value &changed = *doc.Get("changed_since_apply");
	if (!changed.items.empty()) {
		std::string names;
		for (const json::Value &c : changed.items)
			names += (names.empty() ? "" : ", ") + c.text;
		out += "warning: the rule files changed since the last apply (" + names +
		       "): what runs is not what they say; qovatc diff shows what a reload would change\n";
	}
	if (running && running->boolean && !Field(applied, "rules_as_applied")->boolean)
		out += "note: no copy of the rule files as applied; rules are named from " +
		       Str(applied, "rules_dir") + "\n";
	if (!running || !running->boolean)
		return out;
	if (rep.classes == 0) {
		out += "no classes in the applied configuration\n";
		return out;
	}
	Fit(rep.table, width);
	return out + rep.table.Text(rep.flags);
}

int Watch(const Options &o, const std::string &rules_dir, double interval, long count)
{
	struct sigaction sa{};
	sa.sa_handler = OnSignal;
	sigemptyset(&sa.sa_mask);
	sigaction(SIGINT, &sa, nullptr);
	sigaction(SIGTERM, &sa, nullptr);

	if (count < 0) {
		/* one report, over interval seconds when one is given */
		Applied a = ReadApplied(rules_dir);
		Reading first = Sample(a);
		Reading second;
		bool pair = interval > 0 && a.running;
		if (pair) {
			Screen wait(false);
			if (!wait.Wait(interval))
				return kFail;
			second = Sample(a);
		}
		const Reading &now = pair ? second : first;
		Report rep = Document(a, now, pair ? &first : nullptr, interval, o.json);
		int rc = Outcome(rep.doc, now);
		Print(o, rep, "");
		return rc;
	}

	/* nothing to watch: say so once, as the one-shot form does */
	if (!ReadApplied(rules_dir).running)
		return Watch(o, rules_dir, 0, -1);
	bool tty = !o.json && isatty(STDOUT_FILENO);
	Screen screen(tty);
	char every[64];
	snprintf(every, sizeof every, "every %gs", interval);
	std::optional<Reading> before;
	int rc = kOk;
	for (long frames = 0; count == 0 || frames < count;) {
		/* read anew each time: a reload while watching changes the classes */
		Applied a = ReadApplied(rules_dir);
		Reading now = Sample(a);
		if (before || tty) {
			Report rep = Document(a, now, before ? &*before : nullptr, interval, o.json);
			int outcome = Outcome(rep.doc, now);
			std::string when = rep.doc.Get("time")->text;
			std::string title = tty ? "qovatc status, " + std::string(every) + ", " + when +
							  "; q quits\n\n"
						: "";
			if (!tty && !o.json)
				title = "--- " + when + ", over " + std::string(every).substr(6) + " ---\n";
			if (tty) {
				std::string notes;
				for (const std::string &n : now.notes)
					notes += "note: " + n + "\n";
				screen.Draw(title + Text(rep, screen.Columns()) + notes);
			} else {
				Print(o, rep, title);
			}
			if (before)
				frames++;
			rc = outcome;
		}
		before = std::move(now);
		if ((count == 0 || frames < count) && !screen.Wait(interval))
			break;
	}
	return g_stop ? kOk : rc;
}

} // namespace cli::status
