/* A clipboard manager for tests: it owns CLIPBOARD_MANAGER on $DISPLAY and,
 * when a program leaving asks it to save the clipboard (SAVE_TARGETS), reads
 * every form asked for (all of them when none is named) and writes each as a
 * line "TARGET=bytes" to the log given as its argument. "ready" in the log
 * says it owns the selection; "save" starts each request. */
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static Display* x;
static Window me;
static FILE* out;

/* Waits for the answer to our own conversion request. */
static Atom converted(Atom selection, Atom target, Atom property, Time when) {
  XConvertSelection(x, selection, target, property, me, when);
  for (;;) {
    XEvent event;
    XNextEvent(x, &event);
    if (event.type == SelectionNotify && event.xselection.requestor == me)
      return event.xselection.property;
  }
}

/* Reads and deletes a property of ours; the caller frees the bytes. */
static unsigned char* take(Atom property, Atom* type, int* format, unsigned long* n) {
  unsigned long after = 0;
  unsigned char* data = NULL;
  if (XGetWindowProperty(x, me, property, 0, 1 << 20, True, AnyPropertyType, type, format, n,
                         &after, &data) != Success)
    return NULL;
  return data;
}

/* Answers a request: property None refuses it. */
static void notify(const XSelectionRequestEvent* request, Atom property) {
  XEvent reply;
  memset(&reply, 0, sizeof reply);
  reply.xselection.type = SelectionNotify;
  reply.xselection.requestor = request->requestor;
  reply.xselection.selection = request->selection;
  reply.xselection.target = request->target;
  reply.xselection.property = property;
  reply.xselection.time = request->time;
  XSendEvent(x, request->requestor, False, NoEventMask, &reply);
  XFlush(x);
}

static void save(Atom target, Atom property, Time when) {
  if (converted(XInternAtom(x, "CLIPBOARD", False), target, property, when) == None) return;
  Atom type;
  int format;
  unsigned long n;
  unsigned char* data = take(property, &type, &format, &n);
  char* name = XGetAtomName(x, target);
  fprintf(out, "%s=", name);
  if (data && format == 8) fwrite(data, 1, n, out);
  fputc('\n', out);
  fflush(out);
  XFree(name);
  if (data) XFree(data);
}

/* The targets asked for in the requestor's property, or all of the
 * clipboard's when it names none. */
static void serve_save(const XSelectionRequestEvent* request) {
  fputs("save\n", out);
  fflush(out);
  const Atom mine = XInternAtom(x, "OSTRELID_SAVED", False);
  Atom* targets = NULL;
  unsigned long count = 0;
  Atom type;
  int format;
  unsigned long after;
  unsigned char* list = NULL;
  if (request->property != None &&
      XGetWindowProperty(x, request->requestor, request->property, 0, 4096, False, XA_ATOM, &type,
                         &format, &count, &after, &list) == Success &&
      count > 0) {
    targets = (Atom*)list;
  } else {
    if (list) XFree(list);
    list = NULL;
    count = 0;
    if (converted(XInternAtom(x, "CLIPBOARD", False), XInternAtom(x, "TARGETS", False), mine,
                  request->time) != None) {
      list = take(mine, &type, &format, &count);
      targets = (Atom*)list;
    }
  }
  const Atom skip[] = {XInternAtom(x, "TARGETS", False), XInternAtom(x, "MULTIPLE", False),
                       XInternAtom(x, "TIMESTAMP", False), XInternAtom(x, "SAVE_TARGETS", False)};
  for (unsigned long i = 0; i < count; ++i) {
    int skipped = 0;
    for (size_t k = 0; k < sizeof skip / sizeof skip[0]; ++k) skipped |= targets[i] == skip[k];
    if (!skipped) save(targets[i], mine, request->time);
  }
  if (list) XFree(list);
  notify(request, request->property);
}

int main(int argc, char** argv) {
  if (argc != 2 || (out = fopen(argv[1], "a")) == NULL) return 2;
  if ((x = XOpenDisplay(NULL)) == NULL) return 1;
  me = XCreateSimpleWindow(x, DefaultRootWindow(x), 0, 0, 1, 1, 0, 0, 0);
  const Atom manager = XInternAtom(x, "CLIPBOARD_MANAGER", False);
  XSetSelectionOwner(x, manager, me, CurrentTime);
  if (XGetSelectionOwner(x, manager) != me) return 1;
  fputs("ready\n", out);
  fflush(out);
  const Atom save_targets = XInternAtom(x, "SAVE_TARGETS", False);
  for (;;) {
    XEvent event;
    XNextEvent(x, &event);
    if (event.type == SelectionClear) return 0;
    if (event.type != SelectionRequest) continue;
    const XSelectionRequestEvent* request = &event.xselectionrequest;
    if (request->target == save_targets) {
      serve_save(request);
    } else {
      notify(request, None);
    }
  }
}
