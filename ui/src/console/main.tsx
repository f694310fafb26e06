import { render } from 'preact';
import './console.css';
import { translate } from '../i18n/translate';
import { ConsoleApp } from './ConsoleApp';
import { ConsoleSession, type SocketLike, signalingUrlFor } from './consoleSession';
import { iceTransportPolicyFor } from './icePolicy';

document.title = translate('console.pageTitle');
const iceTransportPolicy = iceTransportPolicyFor(window.location.search);
const root = document.getElementById('root');
if (root) {
  render(
    <ConsoleApp
      createSession={(onChange) =>
        new ConsoleSession(
          signalingUrlFor(window.location),
          {
            createSocket: (url) => new WebSocket(url) as unknown as SocketLike,
            createPeerConnection: (config) => new RTCPeerConnection({ ...config, iceTransportPolicy }),
          },
          onChange,
        )
      }
    />,
    root,
  );
}
