// The tray pop-up's page (tray-popup.html): its card hangs at the top of the transparent
// window, which the shell places under the top edge of the monitor.
import { TrayPopup } from '../tray/TrayPopup';
import { bootPage } from '../theme/bootstrap';

bootPage(<TrayPopup />, ['tray-popup-body', 'tray-at-top']);
