// The Friends page: the tab badge, the own card, friends with their presence, requests, refreshes and their
// status line, and the poll.
import { test } from "node:test";
import assert from "node:assert/strict";
import { useBrowser } from "./harness.mjs";
import { NOW, SELF, friendRows, friendsReplies, friendsStatus, identity, openFriendsPage, player, snapshot } from "./friends-data.mjs";

const browser = useBrowser();

async function badge(launcher) {
  return launcher.page.evaluate(() => {
    const node = document.getElementById("friends-tab-badge");
    return [node.hidden ? "(hidden)" : node.textContent, document.getElementById("tab-friends").getAttribute("aria-label")];
  });
}

test("the first thing the page asks is the Friends notifications, and the badge fills without the tab", async () => {
  const launcher = await browser.open({ replies: {} });
  await launcher.waitFor("launcher_status");
  const log = await launcher.log();
  assert.deepEqual(log[0].args, { action: { op: "notifications" } });
  assert.equal(log[1].cmd, "listen download-progress");
  await launcher.resolve(log[0].index, { unread: { [identity("b")]: 2 }, incoming: 1 });
  assert.deepEqual(await badge(launcher), ["3", "Friends, 2 unread messages and 1 incoming friend request"]);
  assert.deepEqual(await launcher.friendsActions(), [{ op: "notifications" }]);
  await launcher.close();
});

test("the badge counts unread messages and incoming requests", async () => {
  const launcher = await browser.open({ replies: friendsReplies({ "friends notifications": { value: {} } }) });
  await launcher.idle();
  const cases = [
    { reply: {}, expect: ["(hidden)", "Friends"] },
    { reply: { unread: { [identity("b")]: 1 } }, expect: ["1", "Friends, 1 unread message"] },
    { reply: { incoming: 2 }, expect: ["2", "Friends, 2 incoming friend requests"] },
    {
      reply: { unread: { [identity("b")]: 60, [identity("c")]: 30 }, incoming: 10 },
      expect: ["99+", "Friends, 90 unread messages and 10 incoming friend requests"],
    },
    // Counts are whole numbers of at least zero; anything else counts as none and shows no badge. A billion
    // is a count like any other: past 99 the badge says "99+" and the label the number.
    { reply: { unread: { [identity("b")]: -1 }, incoming: -1 }, expect: ["(hidden)", "Friends"] },
    { reply: { unread: { [identity("b")]: 1.5 }, incoming: 1.5 }, expect: ["(hidden)", "Friends"] },
    { reply: { unread: { [identity("b")]: 1.5 }, incoming: 2 }, expect: ["2", "Friends, 2 incoming friend requests"] },
    { reply: { unread: { [identity("b")]: 2 ** 53 }, incoming: "3" }, expect: ["(hidden)", "Friends"] },
    { reply: { incoming: 1e9 }, expect: ["99+", "Friends, 1000000000 incoming friend requests"] },
    { reply: { unread: { [identity("b")]: 0 }, incoming: 0 }, expect: ["(hidden)", "Friends"] },
  ];
  for (const [index, c] of cases.entries()) {
    await launcher.setReply("friends notifications", { value: c.reply });
    await launcher.page.clock.runFor(25_000);
    await launcher.waitFor("friends notifications", index + 2);
    assert.deepEqual(await badge(launcher), c.expect, JSON.stringify(c.reply));
  }
  // A failed request changes nothing.
  await launcher.setReply("friends notifications", { error: "Ulvenard Friends is unavailable." });
  await launcher.page.clock.runFor(25_000);
  await launcher.waitFor("friends notifications", cases.length + 2);
  assert.deepEqual(await badge(launcher), cases.at(-1).expect);
  assert.deepEqual(await friendsStatus(launcher), ["Connecting to Ulvenard Friends…", null]);
  await launcher.close();
});

test("showing the page connects, then draws the own card and the friends", async () => {
  const launcher = await browser.open({ replies: friendsReplies({ "friends notifications": { value: {} } }) });
  await launcher.idle();
  await launcher.page.click("#tab-friends");
  const request = await launcher.waitFor("friends snapshot");
  assert.deepEqual(await friendsStatus(launcher), ["Connecting to Ulvenard Friends…", ""]);
  assert.equal(await launcher.page.locator("#friends-refresh").isDisabled(), true);
  const self = {
    ...SELF,
    cosmetics: { title: { name: "Voyager" }, badge: { name: "" }, icon_border: { id: "voyager" }, profile_border: { id: "developer_border" } },
  };
  await launcher.resolve(request, snapshot({ self, friends: [player("b", { online: true, activity: "Building" })] }));
  assert.deepEqual(await friendsStatus(launcher), ["Connected to Ulvenard Friends", ""]);
  assert.equal(await launcher.page.locator("#friends-refresh").isDisabled(), false);
  assert.deepEqual(await friendRows(launcher, "#friends-self"), [["Skylar", "[Voyager]", "Online · Exploring Mars · ABCD-2345", "Edit profile*"]]);
  const own = await launcher.page.evaluate(() => {
    const row = document.querySelector("#friends-self .friend-row");
    const avatar = row.querySelector(".friend-avatar");
    return {
      row: row.dataset.border,
      avatar: [avatar.getAttribute("src"), avatar.alt, avatar.dataset.border],
      clickable: row.querySelector(".friend-identity").tagName,
      detailClass: row.querySelector(".friend-labels").lastElementChild.className,
    };
  });
  assert.deepEqual(own, { row: "developer_border", avatar: ["moon.png", "", "voyager"], clickable: "BUTTON", detailClass: "friend-online" });
  assert.deepEqual(await friendRows(launcher), [["Player b", "Online · Building", "Message"]]);
  // Switching away and back refreshes again; the page asks the snapshot and the notifications together.
  await launcher.page.click("#tab-play");
  await launcher.page.click("#tab-friends");
  await launcher.waitFor("friends snapshot", 2);
  assert.deepEqual((await launcher.friendsActions()).map((action) => action.op), ["notifications", "notifications", "snapshot", "notifications", "snapshot"]);
  await launcher.close();
});

test("presence texts", async () => {
  const friends = [
    ["a private online player", { online: true, activity_visible: false, activity: "Hidden" }, "Activity private"],
    ["online without an activity", { online: true, activity: "" }, "Online"],
    ["online with an activity", { online: true, activity: "Mining" }, "Online · Mining"],
    ["never seen", {}, "Offline"],
    ["seen at 0", { last_seen: 0 }, "Offline"],
    ["seen in the future", { last_seen: NOW + 600 }, "Last seen just now"],
    ["seen 59 seconds ago", { last_seen: NOW - 59 }, "Last seen just now"],
    ["seen 59 minutes ago", { last_seen: NOW - 59 * 60 - 59 }, "Last seen 59 min ago"],
    ["seen 1,439 minutes ago", { last_seen: NOW - 1439 * 60 }, "Last seen 23 hr ago"],
    ["seen 1,440 minutes ago", { last_seen: NOW - 1440 * 60 }, "Last seen 1 days ago"],
    ["seen 10 days ago", { last_seen: NOW - 10 * 86400 }, "Last seen 10 days ago"],
  ];
  // Names sort in the order of the table within each online group.
  const players = friends.map(([, changes], index) => ({ ...player("b"), name: `p${String(index).padStart(2, "0")}`, ...changes }));
  const launcher = await openFriendsPage(browser, {
    "friends notifications": { value: {} },
    "friends snapshot": { value: snapshot({ friends: players }) },
  });
  await launcher.page.waitForSelector("#friends-list .friend-row");
  const shown = Object.fromEntries((await friendRows(launcher)).map(([name, detail]) => [name, detail]));
  for (const [index, [label, , expected]] of friends.entries()) {
    assert.equal(shown[`p${String(index).padStart(2, "0")}`], expected, label);
  }
  await launcher.close();
});

test("friends sort online first, then by name in the user's locale, keeping the reply's order for equals", async () => {
  const friends = [
    player("1", { name: "Zoë" }),
    player("2", { name: "bob", online: true }),
    player("3", { name: "zoe" }),
    player("4", { name: "", online: true }),
    player("5", { name: "Álvaro" }),
    player("6", { name: "Bob", online: true }),
  ];
  const launcher = await openFriendsPage(browser, {
    "friends notifications": { value: { unread: { [identity("4")]: 2, [identity("5")]: 1, [identity("6")]: 150 } } },
    "friends snapshot": { value: snapshot({ friends }) },
  });
  await launcher.page.waitForSelector("#friends-list .friend-row");
  assert.deepEqual(await friendRows(launcher), [
    ["Explorer", "Online", "Message2!"],
    ["bob", "Online", "Message"],
    ["Bob", "Online", "Message99+!"],
    ["Álvaro", "Offline", "Message1!"],
    ["Zoë", "Offline", "Message"],
    ["zoe", "Offline", "Message"],
  ]);
  const buttons = await launcher.page.evaluate(() =>
    [...document.querySelectorAll("#friends-list .friend-message-action")].map((button) => [
      button.getAttribute("aria-label"),
      button.querySelector(".friend-message-icon").getAttribute("src"),
    ]),
  );
  assert.deepEqual(buttons, [
    ["Message , 2 unread messages", "friends-icons/chat-unread.png"],
    ["Message bob", "friends-icons/chat.png"],
    ["Message Bob, 150 unread messages", "friends-icons/chat-unread.png"],
    ["Message Álvaro, 1 unread message", "friends-icons/chat-unread.png"],
    ["Message Zoë", "friends-icons/chat.png"],
    ["Message zoe", "friends-icons/chat.png"],
  ]);
  await launcher.close();
});

test("the requests view, the view switch and the empty lines", async () => {
  const requests = [
    player("b", { name: "Rook", state: "incoming" }),
    player("c", { name: "Wren", state: "pending" }),
    player("d", { name: "Finch", state: "incoming" }),
  ];
  const launcher = await openFriendsPage(browser, {
    "friends notifications": { value: { incoming: 7 } },
    "friends snapshot": { value: snapshot({ requests }) },
  });
  await launcher.page.waitForSelector("#friends-list .empty");
  assert.deepEqual(await friendRows(launcher), ["quiet empty: Find a player to add your first friend."]);
  // The button counts the snapshot's incoming requests, the badge the notifications'.
  assert.equal(await launcher.text("#friends-view-requests"), "Requests (2)");
  assert.deepEqual(await badge(launcher), ["7", "Friends, 7 incoming friend requests"]);

  await launcher.page.click("#friends-view-requests");
  const pressed = () =>
    launcher.page.evaluate(() => [...document.querySelectorAll("#friends-views button")].map((button) => button.getAttribute("aria-pressed")));
  assert.deepEqual(await pressed(), ["false", "true"]);
  assert.deepEqual(await friendRows(launcher), [
    ["Rook", "Sent you a friend request", "Accept*", "Decline"],
    ["Wren", "Friend request sent", "Cancel request"],
    ["Finch", "Sent you a friend request", "Accept*", "Decline"],
  ]);
  // The view survives page switches.
  await launcher.setReply("friends snapshot", { value: snapshot() });
  await launcher.page.click("#tab-play");
  await launcher.page.click("#tab-friends");
  await launcher.page.waitForSelector("#friends-list .empty");
  assert.deepEqual(await friendRows(launcher), ["quiet empty: No friend requests."]);
  assert.equal(await launcher.text("#friends-view-requests"), "Requests");
  await launcher.page.click("#friends-view-list");
  assert.deepEqual(await pressed(), ["true", "false"]);
  await launcher.close();
});

test("a snapshot without the player's profile says so and redraws nothing", async () => {
  const launcher = await openFriendsPage(browser, {
    "friends notifications": { value: {} },
    "friends snapshot": { value: snapshot({ friends: [player("b")], requests: [player("c", { state: "incoming" })] }) },
  });
  await launcher.page.waitForSelector("#friends-list .friend-row");
  await launcher.setReply("friends snapshot", { value: { social: { friends: [], requests: [] } } });
  await launcher.page.click("#friends-refresh");
  await launcher.page.waitForFunction(() => document.getElementById("friends-status").textContent === "Friends is loading your profile.");
  assert.deepEqual(await friendRows(launcher), [["Player b", "Offline", "Message"]]);
  assert.equal(await launcher.text("#friends-view-requests"), "Requests (1)");
  assert.equal(await launcher.page.locator("#friends-self .friend-row").count(), 1);

  // A reply without any snapshot: the next refresh that is not quiet connects anew.
  await launcher.setReply("friends snapshot", { value: {} });
  await launcher.page.click("#friends-refresh");
  await launcher.waitFor("friends snapshot", 3);
  await launcher.setReply("friends snapshot", null);
  await launcher.page.click("#friends-refresh");
  await launcher.waitFor("friends snapshot", 4);
  assert.deepEqual(await friendsStatus(launcher), ["Connecting to Ulvenard Friends…", ""]);
  await launcher.close();
});

test("a failed snapshot shows its text and keeps the lists; the next success replaces the error", async () => {
  const launcher = await openFriendsPage(browser, {
    "friends notifications": { value: {} },
    "friends snapshot": { value: snapshot({ friends: [player("b")] }) },
  });
  await launcher.page.waitForSelector("#friends-list .friend-row");
  const failure = "Ulvenard Friends could not sign in. <Try again later>";
  await launcher.setReply("friends snapshot", { error: failure });
  // A quiet poll fails as loudly as any refresh.
  await launcher.page.clock.runFor(25_000);
  await launcher.waitFor("friends snapshot", 2);
  await launcher.page.waitForFunction(() => document.getElementById("friends-status").dataset.kind === "error");
  assert.deepEqual(await friendsStatus(launcher), [failure, "error"]);
  assert.deepEqual(await friendRows(launcher), [["Player b", "Offline", "Message"]]);

  // A quiet success replaces an error, and only an error.
  await launcher.setReply("friends snapshot", { value: snapshot() });
  await launcher.page.clock.runFor(25_000);
  await launcher.waitFor("friends snapshot", 3);
  await launcher.page.waitForFunction(() => document.getElementById("friends-status").dataset.kind === "");
  assert.deepEqual(await friendsStatus(launcher), ["Connected to Ulvenard Friends", ""]);
  assert.deepEqual(await friendRows(launcher), ["quiet empty: Find a player to add your first friend."]);
  await launcher.page.evaluate(() => {
    document.getElementById("friends-status").textContent = "left alone";
  });
  await launcher.page.clock.runFor(25_000);
  await launcher.waitFor("friends snapshot", 4);
  await launcher.settled();
  assert.deepEqual(await friendsStatus(launcher), ["left alone", ""]);
  await launcher.close();
});

test("one snapshot at a time; a refresh asked for meanwhile is dropped", async () => {
  const launcher = await openFriendsPage(browser, { "friends notifications": { value: {} } });
  const first = await launcher.waitFor("friends snapshot");
  await launcher.page.click("#tab-friends");
  await launcher.page.clock.runFor(25_000);
  assert.equal(await launcher.page.locator("#friends-refresh").isDisabled(), true);
  assert.equal((await launcher.friendsActions()).filter((action) => action.op === "snapshot").length, 1);
  await launcher.resolve(first, snapshot());
  await launcher.page.click("#friends-refresh");
  await launcher.waitFor("friends snapshot", 2);
  await launcher.close();
});

test("notifications in flight are shared, and a reply older than a local change is dropped", async () => {
  const launcher = await browser.open({ replies: friendsReplies({}) });
  const first = await launcher.waitFor("friends notifications");
  await launcher.idle();
  await launcher.page.clock.runFor(25_000);
  // The poll shares the request in flight instead of sending another.
  assert.deepEqual((await launcher.friendsActions()).map((action) => action.op), ["notifications"]);
  await launcher.resolve(first, { incoming: 4 });
  assert.deepEqual(await badge(launcher), ["4", "Friends, 4 incoming friend requests"]);

  // Open the page: its refresh sends a snapshot and a notifications request, and both stay open.
  await launcher.page.click("#tab-friends");
  const notifications = await launcher.waitFor("friends notifications", 2);
  const shot = await launcher.waitFor("friends snapshot");
  await launcher.resolve(shot, snapshot({ requests: [player("b", { state: "incoming" })] }));
  await launcher.page.click("#friends-view-requests");
  await launcher.setReply("friends respond", { value: { entries: [{ state: "incoming" }, { state: "incoming" }, { state: "pending" }] } });
  await launcher.page.getByRole("button", { name: "Decline" }).click();
  await launcher.page.waitForFunction(() => document.getElementById("friends-status").textContent === "Friend request removed.");
  assert.deepEqual(await badge(launcher), ["2", "Friends, 2 incoming friend requests"]);
  // The counts the service worked out before the change arrive now and are dropped.
  await launcher.resolve(notifications, { incoming: 9, unread: { [identity("c")]: 3 } });
  assert.deepEqual(await badge(launcher), ["2", "Friends, 2 incoming friend requests"]);
  await launcher.close();
});

test("accepting, declining and cancelling requests", async (t) => {
  const requests = [player("b", { name: "Rook", state: "incoming" }), player("c", { name: "Wren", state: "pending" })];
  const cases = [
    { button: "Accept", row: 0, args: { id: identity("b"), accept: true }, message: "Friend request accepted." },
    { button: "Decline", row: 0, args: { id: identity("b"), accept: false }, message: "Friend request removed." },
    { button: "Cancel request", row: 1, args: { id: identity("c"), accept: false }, message: "Friend request removed." },
  ];
  for (const c of cases) {
    await t.test(c.button, async () => {
      const launcher = await openFriendsPage(browser, {
        "friends notifications": { value: { incoming: 1 } },
        "friends snapshot": { value: snapshot({ requests }) },
      });
      await launcher.page.waitForSelector("#friends-self .friend-row");
      await launcher.page.click("#friends-view-requests");
      const before = (await launcher.friendsActions()).length;
      await launcher.page.locator("#friends-list .friend-row").nth(c.row).getByRole("button", { name: c.button }).click();
      const respond = await launcher.waitFor("friends respond");
      // While the change is in flight every request button is ignored.
      await launcher.page.locator("#friends-list .friend-row").nth(1).getByRole("button", { name: "Cancel request" }).click();
      assert.equal((await launcher.friendsActions()).filter((action) => action.op === "respond").length, 1);
      // A reply without entries leaves the badge to the next poll.
      await launcher.resolve(respond, { ok: true });
      await launcher.waitFor("friends snapshot", 2);
      assert.deepEqual(await friendsStatus(launcher), [c.message, ""]);
      assert.deepEqual(await badge(launcher), ["1", "Friends, 1 incoming friend request"]);
      const after = (await launcher.friendsActions()).slice(before).filter((action) => action.op !== "notifications");
      assert.deepEqual(after, [{ op: "respond", ...c.args }, { op: "snapshot" }]);
      await launcher.close();
    });
  }

  // The second click of a double click lands after the list may have been drawn anew, with the other
  // player's row under the pointer: it acts on neither row.
  for (const name of ["Accept", "Decline"]) {
    await t.test(`a double click on ${name} acts once, on its own row`, async () => {
      const both = [player("b", { name: "Rook", state: "incoming" }), player("c", { name: "Wren", state: "incoming" })];
      const launcher = await openFriendsPage(browser, {
        "friends notifications": { value: { incoming: 2 } },
        "friends snapshot": { value: snapshot({ requests: both }) },
        "friends respond": { value: { entries: [both[1]] } },
      });
      await launcher.page.waitForSelector("#friends-self .friend-row");
      await launcher.page.click("#friends-view-requests");
      await launcher.setReply("friends snapshot", { value: snapshot({ requests: [both[1]] }) });
      const target = launcher.page.locator("#friends-list .friend-row").nth(0).getByRole("button", { name });
      const box = await target.boundingBox();
      const snapshots = (await launcher.friendsActions()).filter((action) => action.op === "snapshot").length;
      await launcher.page.mouse.click(box.x + 5, box.y + box.height / 2);
      await launcher.waitFor("friends snapshot", snapshots + 1);
      await launcher.page.waitForFunction(() => document.querySelectorAll("#friends-list .friend-row").length === 1);
      // The second press of the double click, on the row that has moved up under the pointer.
      await launcher.page.mouse.down({ clickCount: 2 });
      await launcher.page.mouse.up({ clickCount: 2 });
      const responds = (await launcher.friendsActions()).filter((action) => action.op === "respond");
      assert.deepEqual(responds, [{ op: "respond", id: identity("b"), accept: name === "Accept" }]);
      await launcher.close();
    });
  }

  const respondsSent = async (launcher) =>
    (await launcher.friendsActions()).filter((action) => action.op === "respond" || action.op === "add");
  const accepted = (launcher) =>
    launcher.page.waitForFunction(() => document.getElementById("friends-status").textContent === "Friend request accepted.");

  // The list after the change is on its way (held here); the change itself ended with its reply.
  await t.test("once a change has its reply, the other rows and Add friend act at once", async () => {
    const launcher = await openFriendsPage(browser, {
      "friends notifications": { value: { incoming: 1 } },
      "friends snapshot": { value: snapshot({ requests }) },
      "friends respond": { value: { ok: true } },
      "friends search": { value: { matches: [player("d", { name: "Fen" })] } },
      "friends add": { value: {} },
    });
    await launcher.page.waitForSelector("#friends-self .friend-row");
    await launcher.page.click("#friends-view-requests");
    await launcher.setReply("friends snapshot", null);
    await launcher.page.getByRole("button", { name: "Accept" }).click();
    await launcher.waitFor("friends snapshot", 2);
    await accepted(launcher);
    await launcher.page.getByRole("button", { name: "Cancel request" }).click();
    await launcher.page.fill("#friends-query", "Fen");
    await launcher.page.click("#friends-find");
    await launcher.page.waitForFunction(() => !document.getElementById("friends-results").hidden);
    await launcher.page.getByRole("button", { name: "Add friend" }).click();
    assert.deepEqual(await respondsSent(launcher), [
      { op: "respond", id: identity("b"), accept: true },
      { op: "respond", id: identity("c"), accept: false },
      { op: "add", code: "PLAYDDDD" },
    ]);
    await launcher.close();
  });

  // Until a list asked after the answer is drawn, the answered row is the one from before it: pressing it
  // again (a double click's second click, or a later press) would answer the same request twice.
  await t.test("an answered row does nothing until a list asked after its answer is drawn", async () => {
    const launcher = await openFriendsPage(browser, {
      "friends notifications": { value: { incoming: 1 } },
      "friends snapshot": { value: snapshot({ requests }) },
      "friends respond": { value: { ok: true } },
    });
    await launcher.page.waitForSelector("#friends-self .friend-row");
    await launcher.page.click("#friends-view-requests");
    // A refresh asked before the change is in flight when the change is answered.
    await launcher.setReply("friends snapshot", null);
    await launcher.page.click("#friends-refresh");
    const asked = await launcher.waitFor("friends snapshot", 2);
    const rook = () => launcher.page.locator(`#friends-list [data-focus-row="${identity("b")}"]`);
    await rook().getByRole("button", { name: "Accept" }).click();
    await accepted(launcher);
    const box = await rook().getByRole("button", { name: "Accept" }).boundingBox();
    await launcher.page.mouse.move(box.x + 5, box.y + box.height / 2);
    await launcher.page.mouse.down({ clickCount: 2 });
    await launcher.page.mouse.up({ clickCount: 2 });
    await rook().getByRole("button", { name: "Decline" }).click();
    assert.equal((await respondsSent(launcher)).length, 1);
    // Its list still holds Rook: the row stays answered.
    await launcher.resolve(asked, snapshot({ requests }));
    await rook().getByRole("button", { name: "Accept" }).click();
    assert.equal((await respondsSent(launcher)).length, 1);
    // The next poll asks after the answer; Rook has asked again since, and the row is live once more.
    await launcher.setReply("friends snapshot", { value: snapshot({ requests }) });
    await launcher.page.clock.runFor(25_000);
    await launcher.waitFor("friends snapshot", 3);
    await launcher.page.waitForFunction(() => !document.getElementById("friends-refresh").disabled);
    await rook().getByRole("button", { name: "Decline" }).click();
    assert.deepEqual(await respondsSent(launcher), [
      { op: "respond", id: identity("b"), accept: true },
      { op: "respond", id: identity("b"), accept: false },
    ]);
    await launcher.close();
  });

  await t.test("a failed change shows its text and nothing else changes", async () => {
    const launcher = await openFriendsPage(browser, {
      "friends notifications": { value: { incoming: 1 } },
      "friends snapshot": { value: snapshot({ requests }) },
      "friends respond": { error: "Invalid player identity." },
    });
    await launcher.page.waitForSelector("#friends-self .friend-row");
    await launcher.page.click("#friends-view-requests");
    await launcher.page.getByRole("button", { name: "Accept" }).click();
    await launcher.page.waitForFunction(() => document.getElementById("friends-status").dataset.kind === "error");
    assert.deepEqual(await friendsStatus(launcher), ["Invalid player identity.", "error"]);
    assert.equal((await launcher.friendsActions()).filter((action) => action.op === "snapshot").length, 1);
    await launcher.close();
  });
});

test("the poll: notifications alone while the page is hidden, both while it shows, nothing while the window is hidden", async () => {
  const launcher = await browser.open({
    replies: friendsReplies({ "friends notifications": { value: {} }, "friends snapshot": { value: snapshot() } }),
  });
  await launcher.idle();
  const ops = async () => (await launcher.friendsActions()).map((action) => action.op);
  await launcher.page.clock.runFor(24_999);
  assert.deepEqual(await ops(), ["notifications"]);
  await launcher.page.clock.runFor(1);
  assert.deepEqual(await ops(), ["notifications", "notifications"]);

  await launcher.page.click("#tab-friends");
  await launcher.waitFor("friends snapshot");
  await launcher.settled();
  await launcher.page.clock.runFor(25_000);
  await launcher.waitFor("friends snapshot", 2);
  assert.deepEqual((await ops()).slice(2), ["notifications", "snapshot", "notifications", "snapshot"]);

  const setVisibility = (state) =>
    launcher.page.evaluate((value) => {
      Object.defineProperty(document, "visibilityState", { value, configurable: true });
      document.dispatchEvent(new Event("visibilitychange"));
    }, state);
  await setVisibility("hidden");
  await launcher.page.clock.runFor(75_000);
  assert.equal((await ops()).length, 6);
  // Becoming visible polls at once.
  await setVisibility("visible");
  await launcher.waitFor("friends snapshot", 3);
  assert.equal((await ops()).length, 8);
  // Hiding the page stops nothing in flight and starts nothing.
  await launcher.page.click("#tab-play");
  assert.equal((await ops()).length, 8);
  await launcher.close();
});

test("text from the service stays text, wherever it shows", async () => {
  const markup = '<img src="x" onerror="window.__hit = true">';
  const friend = player("b", { name: markup, state: "friend", activity: markup, online: true, cosmetics: { title: { name: markup } } });
  const launcher = await openFriendsPage(browser, {
    "friends notifications": { value: {} },
    "friends snapshot": { value: snapshot({ friends: [friend] }) },
    "friends messages": { value: { messages: [{ id: 1, sender: SELF.id, body: markup, sent_at: 0 }] } },
  });
  await launcher.page.waitForSelector("#friends-list .friend-row");
  assert.deepEqual(await friendRows(launcher), [[markup, `[${markup}]`, `Online · ${markup}`, "Message"]]);
  await launcher.page.locator("#friends-list .friend-message-action").click();
  await launcher.page.waitForSelector("#friend-messages-log .mine");
  assert.equal(await launcher.text("#friend-messages-log p"), markup);
  assert.equal(await launcher.text("#friend-messages-title"), markup);
  const pictures = await launcher.page.evaluate(() => [...document.querySelectorAll("img")].filter((image) => image.getAttribute("src") === "x").length);
  assert.equal(pictures, 0);
  assert.equal(await launcher.page.evaluate(() => window.__hit ?? null), null);
  await launcher.close();
});
