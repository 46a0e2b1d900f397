import deployment from "@deployment";

export interface Server {
  id: string;
  name: string;
  /** Host name, a colon and the port, as the connect command takes it. */
  serverIp: string;
}

export interface LinkTable {
  siteLink: string;
  accountLink: string;
  rulesLink: string;
  termsLink: string;
  privacyLink: string;
  discord: string;
}

interface PageConfig {
  siteHost: string;
  links: LinkTable;
  servers: Server[];
}

const page: PageConfig = deployment.page;

export const siteHost = page.siteHost;
export const links: Readonly<LinkTable> = page.links;
export const servers: readonly Server[] = page.servers;

/** The entry with the given id, or the first one when none has it. */
export function chosenServer(id: string): Server | undefined {
  return servers.find((s) => s.id === id) ?? servers[0];
}
