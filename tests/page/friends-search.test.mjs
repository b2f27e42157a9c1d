// The Friends page's player search: name searches and friend-code lookups, the results, and friend requests
// sent from them.
import { test } from "node:test";
import assert from "node:assert/strict";
import { useBrowser } from "./harness.mjs";
import { SELF, friendRows, friendsStatus, openFriendsPage, player, snapshot } from "./friends-data.mjs";

const browser = useBrowser();
const INCOMPLETE = "Ulvenard Friends sent an incomplete reply.";

async function openSearch(friends = {}) {
  const launcher = await openFriendsPage(browser, {
    "friends notifications": { value: {} },
    "friends snapshot": { value: snapshot() },
    ...friends,
  });
  await launcher.page.waitForSelector("#friends-self .friend-row");
  return launcher;
}

async function search(launcher, query) {
  await launcher.page.fill("#friends-query", query);
  await launcher.page.click("#friends-find");
}

async function lookups(launcher) {
  return (await launcher.friendsActions()).filter((action) => action.op === "search" || action.op === "profile");
}

test("a query is searched by name or looked up as a friend code", { concurrency: 3 }, async (t) => {
  const found = player("b", { code: "WXYZ6789" });
  const cases = [
    { query: "ABCD2345", expect: [{ op: "profile", target: "ABCD2345" }] },
    { query: "abcd-2345", expect: [{ op: "profile", target: "abcd2345" }] },
    { query: "  ab cd-23\t45 ", expect: [{ op: "profile", target: "abcd2345" }] },
    { query: "AbCd-2345", expect: [{ op: "profile", target: "AbCd2345" }] },
    { query: "abcd2345", matches: [found], expect: [{ op: "search", query: "abcd2345" }] },
    { query: "abcd2345", matches: [], expect: [{ op: "search", query: "abcd2345" }, { op: "profile", target: "abcd2345" }] },
    { query: "AbCd2345", matches: [], expect: [{ op: "search", query: "AbCd2345" }, { op: "profile", target: "AbCd2345" }] },
    { query: "ABCD2340", matches: [], expect: [{ op: "search", query: "ABCD2340" }] },
    { query: "ABCD-IO11", matches: [], expect: [{ op: "search", query: "ABCD-IO11" }] },
    { query: "ABCD23456", matches: [], expect: [{ op: "search", query: "ABCD23456" }] },
    { query: "  Blue Fox ", matches: [], expect: [{ op: "search", query: "Blue Fox" }] },
  ];
  await Promise.all(
    cases.map((c) =>
      t.test(`${JSON.stringify(c.query)}${c.matches ? ` with ${c.matches.length} name matches` : ""}`, async () => {
        const launcher = await openSearch({
          "friends search": { value: { matches: c.matches ?? [] } },
          "friends profile": { value: { detail: found } },
        });
        await search(launcher, c.query);
        await launcher.page.waitForFunction(() => !document.getElementById("friends-results").hidden);
        assert.deepEqual(await lookups(launcher), c.expect);
        const shown = c.expect.some((action) => action.op === "profile") || c.matches?.length > 0;
        assert.deepEqual(
          await friendRows(launcher, "#friends-matches"),
          shown ? [["Player b", "WXYZ-6789", "Add friend"]] : ["quiet empty: No matching players."],
        );
        assert.deepEqual(await friendsStatus(launcher), ["Connected to Ulvenard Friends", ""]);
        await launcher.close();
      }),
    ),
  );
});

test("results offer Add friend only to players without a relation", async () => {
  const matches = [
    player("b", { name: "Stranger" }),
    player("c", { name: "Friend", state: "friend" }),
    player("d", { name: "Asked", state: "pending" }),
    player("e", { name: "Asking", state: "incoming" }),
    { ...SELF, state: undefined },
    player("f", { name: "No code", code: undefined }),
  ];
  const launcher = await openSearch({ "friends search": { value: { matches } } });
  await search(launcher, "a");
  await launcher.page.waitForSelector("#friends-matches .friend-row");
  assert.deepEqual(await friendRows(launcher, "#friends-matches"), [
    ["Stranger", "PLAY-BBBB", "Add friend"],
    ["Friend", "PLAY-CCCC"],
    ["Asked", "PLAY-DDDD"],
    ["Asking", "PLAY-EEEE"],
    ["Skylar", "ABCD-2345", "Add friend"],
    ["No code", "", "Add friend"],
  ]);

  // No match: one line; Clear hides the section and keeps its rows for the next search to replace.
  await launcher.setReply("friends search", { value: { matches: [] } });
  await search(launcher, "nobody");
  await launcher.page.waitForSelector("#friends-matches .empty");
  assert.deepEqual(await friendRows(launcher, "#friends-matches"), ["quiet empty: No matching players."]);
  await launcher.page.click("#friends-clear");
  assert.equal(await launcher.hidden("#friends-results"), true);
  assert.equal(await launcher.page.locator("#friends-matches .empty").count(), 1);
  await launcher.close();
});

test("a failed search shows its text and leaves the results as they were", async (t) => {
  const failures = [
    { name: "the service refuses", query: "second", reply: ["friends search", { error: "Ulvenard Friends is busy. Try again soon." }], text: "Ulvenard Friends is busy. Try again soon." },
    { name: "a search reply without matches", query: "second", reply: ["friends search", { value: {} }], text: INCOMPLETE },
    { name: "a lookup reply without its player", query: "QRST-6789", reply: ["friends profile", { value: { matches: [] } }], text: INCOMPLETE },
  ];
  for (const f of failures) {
    await t.test(f.name, async () => {
      const launcher = await openSearch({ "friends search": { value: { matches: [player("b")] } } });
      await search(launcher, "first");
      await launcher.page.waitForSelector("#friends-matches .friend-row");
      await launcher.setReply(...f.reply);
      await search(launcher, f.query);
      await launcher.page.waitForFunction(() => document.getElementById("friends-status").dataset.kind === "error");
      assert.deepEqual(await friendsStatus(launcher), [f.text, "error"]);
      assert.equal(await launcher.hidden("#friends-results"), false);
      assert.deepEqual(await friendRows(launcher, "#friends-matches"), [["Player b", "PLAY-BBBB", "Add friend"]]);
      assert.equal(await launcher.page.locator("#friends-find").isDisabled(), false);
      await launcher.close();
    });
  }
});

test("one search at a time; a blank query sends nothing; the field takes 32 characters", async () => {
  const launcher = await openSearch();
  await search(launcher, "   ");
  await launcher.page.evaluate(() => document.getElementById("friends-search").requestSubmit());
  assert.deepEqual(await lookups(launcher), []);
  assert.deepEqual(await friendsStatus(launcher), ["Connected to Ulvenard Friends", ""]);

  await search(launcher, "Wren");
  const pending = await launcher.waitFor("friends search");
  assert.equal(await launcher.page.locator("#friends-find").isDisabled(), true);
  await launcher.page.evaluate(() => document.getElementById("friends-search").requestSubmit());
  assert.equal((await lookups(launcher)).length, 1);
  await launcher.resolve(pending, { matches: [] });
  await launcher.page.waitForFunction(() => !document.getElementById("friends-find").disabled);

  await launcher.page.fill("#friends-query", "");
  await launcher.page.locator("#friends-query").pressSequentially("x".repeat(40));
  assert.equal((await launcher.page.inputValue("#friends-query")).length, 32);
  await launcher.close();
});

test("Add friend asks with the player's code and reads Requested after", async (t) => {
  const matches = [player("b", { code: "wxyz6789" }), player("c")];
  const cases = [
    { name: "with the service's confirmation", reply: { message: "Request on its way to Player b." }, text: "Request on its way to Player b." },
    { name: "without one", reply: { message: "" }, text: "Friend request sent." },
    { name: "with a reply that is not an object", reply: null, text: "Friend request sent." },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const launcher = await openSearch({ "friends search": { value: { matches } } });
      await search(launcher, "player");
      await launcher.page.waitForSelector("#friends-matches .friend-row");
      const first = launcher.page.locator("#friends-matches .friend-row").nth(0).getByRole("button", { name: "Add friend" });
      await first.click();
      const request = await launcher.waitFor("friends add");
      assert.equal(await first.isDisabled(), true);
      // While the request is in flight a second Add friend is ignored.
      await launcher.page.locator("#friends-matches .friend-row").nth(1).getByRole("button", { name: "Add friend" }).click();
      assert.equal((await launcher.friendsActions()).filter((action) => action.op === "add").length, 1);
      await launcher.resolve(request, c.reply);
      await launcher.waitFor("friends snapshot", 2);
      assert.deepEqual(await friendsStatus(launcher), [c.text, ""]);
      assert.deepEqual(await friendRows(launcher, "#friends-matches"), [
        ["Player b", "wxyz-6789", "Requested (off)"],
        ["Player c", "PLAY-CCCC", "Add friend"],
      ]);
      assert.deepEqual((await launcher.friendsActions()).find((action) => action.op === "add"), { op: "add", code: "wxyz6789" });
      await launcher.close();
    });
  }

  await t.test("a refused request enables the button again", async () => {
    const launcher = await openSearch({
      "friends search": { value: { matches } },
      "friends add": { error: "You have already asked this player." },
    });
    await search(launcher, "player");
    await launcher.page.waitForSelector("#friends-matches .friend-row");
    await launcher.page.locator("#friends-matches .friend-row").nth(0).getByRole("button", { name: "Add friend" }).click();
    await launcher.page.waitForFunction(() => document.getElementById("friends-status").dataset.kind === "error");
    assert.deepEqual(await friendsStatus(launcher), ["You have already asked this player.", "error"]);
    assert.deepEqual((await friendRows(launcher, "#friends-matches"))[0], ["Player b", "wxyz-6789", "Add friend"]);
    assert.equal((await launcher.friendsActions()).filter((action) => action.op === "snapshot").length, 1);
    await launcher.close();
  });
});
