import { describe, expect, it } from "vitest";
import { buildCountries, chooseSelection, filterCountries } from "./countries";
import { server } from "./testdata";

const servers = [
  server("p-de1", "de", "Germany"),
  server("p-nl1", "nl", "Netherlands"),
  server("p-de2", "de", "Germany"),
  server("p-jp1", "jp", "Japan"),
  server("x-free", "fr", "France", "free"),
  server("p-none", "", ""),
  server("p-atl", "", "Atlantis"),
  server("p-xx", "xx", "Nowhere"),
];

describe("country list", () => {
  it("groups premium servers by country, named from the locale data and sorted by the language", () => {
    const list = buildCountries(servers, "en");
    expect(list.map((c) => c.key)).toEqual(["Atlantis", "de", "jp", "nl", "xx"]);
    expect(list.find((c) => c.key === "de")!.servers.map((s) => s.id)).toEqual(["p-de1", "p-de2"]);
    expect(list.find((c) => c.key === "xx")!.name).toBe("Nowhere"); // no region name beyond the code
    const ruList = buildCountries(servers, "ru");
    expect(ruList.map((c) => c.name)).toEqual(["Германия", "Нидерланды", "Япония", "Atlantis", "Nowhere"]);
  });

  it("names a country with neither a region name nor a country text with a dash", () => {
    expect(buildCountries([server("p-q", "qq", "")], "en")[0].name).toBe("—");
  });

  it("filters by name or code, case-insensitively, after trimming", () => {
    const list = buildCountries(servers, "en");
    expect(filterCountries(list, "  GER ").map((c) => c.key)).toEqual(["de"]);
    expect(filterCountries(list, "jp").map((c) => c.key)).toEqual(["jp"]);
    expect(filterCountries(list, "")).toHaveLength(5);
    expect(filterCountries(list, "zzz")).toEqual([]);
  });
});

describe("selection", () => {
  const list = buildCountries(servers, "en");
  it.each([
    ["the country of the status's server", "p-jp1", "nl", "de", "jp"],
    ["the current selection while listed", null, "nl", "jp", "nl"],
    ["the stored choice", null, "gone", "jp", "jp"],
    ["Germany when the stored key is gone", null, null, "gone", "de"],
  ])("%s", (_, serverId, current, stored, expected) => {
    expect(chooseSelection(list, serverId, current, stored)).toBe(expected);
  });

  it("takes the first country without Germany, and changes nothing on an empty list", () => {
    const noDe = buildCountries([server("p-nl1", "nl"), server("p-at", "at")], "en");
    expect(chooseSelection(noDe, null, null, null)).toBe("at");
    expect(chooseSelection([], null, "nl", "jp")).toBe("nl");
    expect(chooseSelection([], null, null, null)).toBeNull();
  });
});
