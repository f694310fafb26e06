/**
 * How the console's peer connection may reach the agent. A technician who
 * must not reveal their own address, or whose network lets only the relay
 * through, opens the console with "?ice=relay": the connection then uses
 * relayed (TURN) candidates only, so picture and control pass through the
 * support team's relay.
 */
export function iceTransportPolicyFor(search: string): RTCIceTransportPolicy {
  return new URLSearchParams(search).get('ice') === 'relay' ? 'relay' : 'all';
}
