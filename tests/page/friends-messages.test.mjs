// The messages dialog: loading a conversation and earlier messages, the 10,000 ms refresh, read marks and
// sending with a nonce.
import { test } from "node:test";
import assert from "node:assert/strict";
import { useBrowser } from "./harness.mjs";
import { SELF, friendRows, friendsReplies, friendsStatus, identity, player, snapshot } from "./friends-data.mjs";

const browser = useBrowser();
const FRIEND = player("b", { name: "Wren", state: "friend" });
const FRIEND_ID = identity("b");
const SENT_AT = Date.UTC(2026, 11, 1, 11, 59);

function message(id, mine = false, body = `message ${id}`) {
  return { id, sender: mine ? SELF.id : FRIEND_ID, body, sent_at: SENT_AT + id * 1000 };
}

function page(ids, more = false, mine = []) {
  return { messages: ids.map((id) => message(id, mine.includes(id))), more };
}

async function openPage(friends = {}, options = {}) {
  const launcher = await browser.open({
    ...options,
    replies: friendsReplies({
      "friends notifications": { value: { unread: { [FRIEND_ID]: 2 }, incoming: 1 } },
      "friends snapshot": { value: snapshot({ friends: [FRIEND] }) },
      "friends read": { value: null },
      ...friends,
    }),
  });
  await launcher.idle();
  await launcher.page.click("#tab-friends");
  await launcher.page.waitForSelector("#friends-list .friend-row");
  return launcher;
}

async function openConversation(launcher) {
  await launcher.page.locator("#friends-list").getByRole("button", { name: /^Message Wren/ }).click();
}

async function log(launcher) {
  return launcher.page.evaluate(() =>
    [...document.querySelectorAll("#friend-messages-log > *")].map(
      (bubble) => `${bubble.classList.contains("mine") ? "me: " : ""}${bubble.querySelector("p").textContent}`,
    ),
  );
}

async function messageCalls(launcher) {
  return (await launcher.friendsActions()).filter((action) => ["messages", "read", "send"].includes(action.op));
}

async function hiddenOlder(launcher) {
  return launcher.hidden("#friend-messages-older");
}

test("opening a conversation loads the latest messages and marks them read", async () => {
  const launcher = await openPage({}, { timezoneId: "Asia/Tokyo" });
  await openConversation(launcher);
  const load = await launcher.waitFor("friends messages");
  assert.deepEqual(
    await launcher.page.evaluate(() => ({
      open: document.getElementById("friend-messages").open,
      title: document.getElementById("friend-messages-title").textContent,
      log: document.getElementById("friend-messages-log").children.length,
    })),
    { open: true, title: "Wren", log: 0 },
  );
  assert.deepEqual(await friendsStatus(launcher, "friend-messages-status"), ["Loading messages…", ""]);
  assert.equal(await hiddenOlder(launcher), true);

  await launcher.resolve(load, page([3, 4, 5], true, [5]));
  await launcher.waitFor("friends read");
  assert.deepEqual(await log(launcher), ["message 3", "message 4", "me: message 5"]);
  assert.deepEqual(await friendsStatus(launcher, "friend-messages-status"), ["", ""]);
  assert.equal(await hiddenOlder(launcher), false);
  // Message times are the computer's own: 11:59 UTC is evening in Tokyo.
  const time = await launcher.page.locator("#friend-messages-log time").first().textContent();
  assert.match(time, /^12\/1\/26, 8:59\sPM$/);
  assert.deepEqual(await messageCalls(launcher), [
    { op: "messages", id: FRIEND_ID },
    { op: "read", id: FRIEND_ID, through: 4 },
  ]);
  // The read mark clears the friend's unread count, on the badge and on the Message button.
  await launcher.page.waitForFunction(() => document.getElementById("friends-tab-badge").textContent === "1");
  assert.deepEqual(await friendRows(launcher), [["Wren", "Offline", "Message"]]);
  await launcher.close();
});

test("an empty conversation, a friend without a name, and a conversation of the player's own messages", async () => {
  const launcher = await openPage({
    "friends snapshot": { value: snapshot({ friends: [{ ...FRIEND, name: "" }] }) },
    "friends messages": { value: { messages: [] } },
  });
  await launcher.page.locator("#friends-list .friend-message-action").click();
  await launcher.page.waitForFunction(() => document.getElementById("friend-messages-status").textContent === "No messages yet.");
  assert.equal(await launcher.text("#friend-messages-title"), "");
  assert.equal(await hiddenOlder(launcher), true);
  await launcher.page.click("#friend-messages-close");

  await launcher.setReply("friends messages", { value: page([1, 2], false, [1, 2]) });
  await launcher.page.locator("#friends-list .friend-message-action").click();
  await launcher.waitFor("friends messages", 2);
  await launcher.page.waitForSelector("#friend-messages-log .mine");
  assert.deepEqual(await log(launcher), ["me: message 1", "me: message 2"]);
  assert.equal((await messageCalls(launcher)).some((action) => action.op === "read"), false);
  await launcher.close();
});

test("earlier messages go before the held ones and keep the view where it was", async () => {
  const launcher = await openPage({ "friends messages": { value: page([20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30], true, [30]) } });
  await openConversation(launcher);
  await launcher.page.waitForSelector("#friend-messages-log .mine");
  const scroll = () =>
    launcher.page.evaluate(() => {
      const node = document.getElementById("friend-messages-log");
      return { fromBottom: node.scrollHeight - node.scrollTop, atBottom: node.scrollHeight - node.scrollTop === node.clientHeight };
    });
  assert.equal((await scroll()).atBottom, true);
  await launcher.page.evaluate(() => {
    document.getElementById("friend-messages-log").scrollTop = 40;
  });
  const before = await scroll();

  // The older page repeats one held message, which is not added twice.
  await launcher.setReply("friends messages", { value: page([10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20], false) });
  await launcher.page.click("#friend-messages-older");
  await launcher.waitFor("friends messages", 2);
  await launcher.page.waitForFunction(() => document.getElementById("friend-messages-older").hidden);
  const shown = await log(launcher);
  assert.equal(shown.length, 21);
  assert.deepEqual([shown[0], shown[10], shown[11]], ["message 10", "message 20", "message 21"]);
  assert.deepEqual(await scroll(), { fromBottom: before.fromBottom, atBottom: false });
  assert.deepEqual((await messageCalls(launcher)).at(-1), { op: "messages", id: FRIEND_ID, before: 20 });
  await launcher.close();
});

test("every 10,000 ms the open conversation asks for newer messages", async () => {
  const launcher = await openPage({ "friends messages": { value: page([1, 2], true) } });
  await openConversation(launcher);
  await launcher.waitFor("friends read");
  await launcher.page.evaluate(() => {
    document.querySelector("#friend-messages-log > *").dataset.mark = "kept";
  });
  const marked = () => launcher.page.evaluate(() => document.querySelector("#friend-messages-log > *").dataset.mark ?? null);

  // Nothing new: no redraw, and the earlier-messages button keeps its state.
  await launcher.setReply("friends messages", { value: { messages: [message(2)], more: false } });
  await launcher.page.clock.runFor(10_000);
  await launcher.waitFor("friends messages", 2);
  assert.equal(await marked(), "kept");
  assert.equal(await hiddenOlder(launcher), false);

  // Something new: appended, read marked again, scrolled to the bottom.
  await launcher.setReply("friends messages", { value: page([3, 4], false, [4]) });
  await launcher.page.clock.runFor(10_000);
  await launcher.waitFor("friends read", 2);
  assert.deepEqual(await log(launcher), ["message 1", "message 2", "message 3", "me: message 4"]);
  assert.equal(await marked(), null);
  assert.deepEqual(await messageCalls(launcher), [
    { op: "messages", id: FRIEND_ID },
    { op: "read", id: FRIEND_ID, through: 2 },
    { op: "messages", id: FRIEND_ID, after: 2 },
    { op: "messages", id: FRIEND_ID, after: 2 },
    { op: "read", id: FRIEND_ID, through: 3 },
  ]);

  // A load in flight drops the next tick; a hidden window asks nothing; a closed dialog neither.
  await launcher.setReply("friends messages", null);
  await launcher.page.clock.runFor(10_000);
  const open = await launcher.waitFor("friends messages", 4);
  await launcher.page.clock.runFor(10_000);
  assert.equal((await messageCalls(launcher)).length, 6);
  await launcher.resolve(open, { messages: [] });
  await launcher.page.evaluate(() => Object.defineProperty(document, "visibilityState", { value: "hidden", configurable: true }));
  await launcher.page.clock.runFor(10_000);
  assert.equal((await messageCalls(launcher)).length, 6);
  await launcher.page.evaluate(() => Object.defineProperty(document, "visibilityState", { value: "visible", configurable: true }));
  // The dialog's close event comes a task after the dialog has closed, and a busy page may run a tick of the
  // poll first: the event is held back here until the tick has run.
  await launcher.page.evaluate(() => {
    window.heldClose = (event) => event.stopImmediatePropagation();
    window.addEventListener("close", window.heldClose, true);
  });
  await launcher.page.click("#friend-messages-close");
  await launcher.page.clock.runFor(10_000);
  assert.equal((await messageCalls(launcher)).length, 6);
  await launcher.page.evaluate(() => window.removeEventListener("close", window.heldClose, true));
  await launcher.page.clock.runFor(10_000);
  assert.equal((await messageCalls(launcher)).length, 6);
  await launcher.close();
});

test("a read mark is not sent while the window is hidden, and a failed one is tried again", async () => {
  const launcher = await openPage({ "friends read": { error: "Ulvenard Friends is unavailable." } });
  await launcher.page.evaluate(() => Object.defineProperty(document, "visibilityState", { value: "hidden", configurable: true }));
  await launcher.setReply("friends messages", { value: page([1]) });
  await openConversation(launcher);
  await launcher.page.waitForSelector("#friend-messages-log > *");
  assert.equal((await messageCalls(launcher)).some((action) => action.op === "read"), false);
  await launcher.page.click("#friend-messages-close");

  await launcher.page.evaluate(() => Object.defineProperty(document, "visibilityState", { value: "visible", configurable: true }));
  await openConversation(launcher);
  await launcher.waitFor("friends read");
  await launcher.page.waitForFunction(() => document.getElementById("friend-messages-status").dataset.kind === "error");
  assert.deepEqual(await friendsStatus(launcher, "friend-messages-status"), ["Ulvenard Friends is unavailable.", "error"]);
  assert.equal(await launcher.text("#friends-tab-badge"), "3");

  await launcher.setReply("friends read", { value: null });
  await launcher.page.clock.runFor(10_000);
  await launcher.waitFor("friends read", 2);
  await launcher.page.waitForFunction(() => document.getElementById("friends-tab-badge").textContent === "1");
  // The successful load cleared the earlier error.
  assert.deepEqual(await friendsStatus(launcher, "friend-messages-status"), ["", ""]);
  await launcher.close();
});

test("a failed load keeps the messages held and shows its text", async () => {
  const launcher = await openPage({ "friends messages": { value: page([1, 2], true) } });
  await openConversation(launcher);
  await launcher.waitFor("friends read");
  await launcher.setReply("friends messages", { error: "Ulvenard Friends could not sign in." });
  await launcher.page.click("#friend-messages-older");
  await launcher.page.waitForFunction(() => document.getElementById("friend-messages-status").dataset.kind === "error");
  assert.deepEqual(await log(launcher), ["message 1", "message 2"]);
  assert.deepEqual(await friendsStatus(launcher, "friend-messages-status"), ["Ulvenard Friends could not sign in.", "error"]);
  await launcher.close();
});

async function sendText(launcher, text) {
  await launcher.page.fill("#friend-messages-body", text);
  await launcher.page.click("#friend-messages-send");
}

test("sending: the trimmed text with a nonce, then the newer messages", async () => {
  const launcher = await openPage({ "friends messages": { value: page([1, 2]) } });
  await openConversation(launcher);
  await launcher.waitFor("friends read");
  assert.equal(await launcher.page.getAttribute("#friend-messages-body", "maxlength"), "500");

  await sendText(launcher, "   ");
  assert.equal((await messageCalls(launcher)).some((action) => action.op === "send"), false);

  await sendText(launcher, "  Meet at the crater?  ");
  const send = await launcher.waitFor("friends send");
  assert.equal(await launcher.page.locator("#friend-messages-send").isDisabled(), true);
  const sent = (await messageCalls(launcher)).at(-1);
  assert.equal(sent.body, "Meet at the crater?");
  assert.match(sent.nonce, /^[0-9a-f]{32}$/);
  assert.deepEqual(Object.keys(sent), ["op", "id", "body", "nonce"]);

  // Text typed while the send is in flight stays; the reply's message shows at once; the load after asks
  // after it and does not add it twice.
  await launcher.page.fill("#friend-messages-body", "and bring snacks");
  await launcher.setReply("friends messages", { value: { messages: [message(3, true, "Meet at the crater?")] } });
  await launcher.resolve(send, { message: message(3, true, "Meet at the crater?") });
  await launcher.waitFor("friends messages", 2);
  await launcher.page.waitForFunction(() => !document.getElementById("friend-messages-send").disabled);
  assert.deepEqual(await log(launcher), ["message 1", "message 2", "me: Meet at the crater?"]);
  assert.equal(await launcher.page.inputValue("#friend-messages-body"), "and bring snacks");
  assert.deepEqual((await messageCalls(launcher)).at(-1), { op: "messages", id: FRIEND_ID, after: 3 });

  // A sent text still in the field is emptied.
  await launcher.setReply("friends send", { value: {} });
  await launcher.setReply("friends messages", { value: { messages: [] } });
  await sendText(launcher, "and bring snacks");
  await launcher.waitFor("friends messages", 3);
  await launcher.page.waitForFunction(() => document.getElementById("friend-messages-body").value === "");
  await launcher.close();
});

test("a failed send keeps the text and its nonce for the retry; a changed text gets a new nonce", async () => {
  const launcher = await openPage({
    "friends messages": { value: page([1]) },
    "friends send": { error: "Ulvenard Friends did not answer in time." },
  });
  await openConversation(launcher);
  await launcher.waitFor("friends read");
  await sendText(launcher, "hello");
  await launcher.page.waitForFunction(() => document.getElementById("friend-messages-status").dataset.kind === "error");
  assert.deepEqual(await friendsStatus(launcher, "friend-messages-status"), ["Ulvenard Friends did not answer in time.", "error"]);
  assert.equal(await launcher.page.inputValue("#friend-messages-body"), "hello");
  assert.equal(await launcher.page.locator("#friend-messages-send").isDisabled(), false);

  await sendText(launcher, " hello ");
  await launcher.waitFor("friends send", 2);
  await sendText(launcher, "hello there");
  await launcher.waitFor("friends send", 3);
  const nonces = (await messageCalls(launcher)).filter((action) => action.op === "send").map((action) => action.nonce);
  assert.equal(nonces[1], nonces[0]);
  assert.notEqual(nonces[2], nonces[0]);
  // Reopening starts afresh: the same text then gets a new nonce.
  await launcher.page.click("#friend-messages-close");
  await openConversation(launcher);
  await launcher.waitFor("friends messages", 2);
  await sendText(launcher, "hello there");
  await launcher.waitFor("friends send", 4);
  const last = (await messageCalls(launcher)).filter((action) => action.op === "send").at(-1).nonce;
  assert.notEqual(last, nonces[2]);
  await launcher.close();
});

test("closing ends the conversation: late replies change nothing, and reopening starts afresh", async () => {
  const launcher = await openPage();
  await openConversation(launcher);
  const first = await launcher.waitFor("friends messages");
  // The dialog's close event comes in a task after Escape; the reply must arrive after the page has
  // handled it, so wait for a listener registered after the page's own.
  await launcher.page.evaluate(() => {
    window.messagesClosed = new Promise((done) =>
      document.getElementById("friend-messages").addEventListener("close", () => done(), { once: true }),
    );
  });
  await launcher.page.keyboard.press("Escape");
  await launcher.page.evaluate(() => window.messagesClosed);
  await launcher.resolve(first, page([1, 2]));
  assert.deepEqual(await log(launcher), []);
  assert.deepEqual(await friendsStatus(launcher, "friend-messages-status"), ["Loading messages…", ""]);
  assert.equal((await messageCalls(launcher)).some((action) => action.op === "read"), false);

  await launcher.setReply("friends messages", { value: page([1, 2]) });
  await openConversation(launcher);
  await launcher.waitFor("friends read");
  await launcher.page.click("#friend-messages-close");
  await openConversation(launcher);
  // A new conversation marks the same messages read again.
  await launcher.waitFor("friends read", 2);
  assert.deepEqual(
    (await messageCalls(launcher)).map((action) => [action.op, action.after ?? action.before ?? action.through ?? null]),
    [
      ["messages", null],
      ["messages", null],
      ["read", 2],
      ["messages", null],
      ["read", 2],
    ],
  );
  await launcher.close();
});
